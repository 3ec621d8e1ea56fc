#include "results/pg.h"

#include <libpq-fe.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

namespace shopwalk::pg {
namespace {

// Type OIDs of the built-in types we send or read (fixed in every PostgreSQL release; libpq's
// client headers do not carry them).
constexpr Oid BoolType = 16;
constexpr Oid ByteaType = 17;
constexpr Oid Int8Type = 20;
constexpr Oid Int2Type = 21;
constexpr Oid Int4Type = 23;
constexpr Oid TextType = 25;
constexpr Oid OidType = 26;
constexpr Oid Float4Type = 700;
constexpr Oid Float8Type = 701;
constexpr Oid Int8ArrayType = 1016;

// A big-endian unsigned number of `size` bytes.
std::uint64_t ReadBigEndian(const char* bytes, int size) {
  std::uint64_t value = 0;
  for (int i = 0; i < size; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return value;
}

void DropNotice(void* /*argument*/, const char* /*message*/) {}

// Whether `state` names a failure after which the connection is gone or the server is going away
// (class 08 connection exceptions; 57P01-57P03: shutdown, crash, not accepting connections).
bool MeansConnectionLost(const std::string& state) {
  return state.rfind("08", 0) == 0 || state == "57P01" || state == "57P02" || state == "57P03";
}

std::string TrimmedMessage(const char* message) {
  std::string text = message == nullptr ? std::string() : std::string(message);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

Status::Status(std::string sqlState, std::string message, bool connectionLost)
    : failed_(true),
      connectionLost_(connectionLost),
      sqlState_(std::move(sqlState)),
      message_(std::move(message)) {}

std::string Status::Describe() const {
  if (Ok()) return {};
  std::string text = message_.empty() ? std::string("unknown failure") : message_;
  if (!sqlState_.empty()) text += " (SQLSTATE " + sqlState_ + ")";
  return text;
}

// Result.

Result::~Result() {
  PQclear(result_);
}

Result::Result(Result&& other) noexcept : result_(std::exchange(other.result_, nullptr)) {}

Result& Result::operator=(Result&& other) noexcept {
  if (this != &other) Reset(std::exchange(other.result_, nullptr));
  return *this;
}

void Result::Reset(pg_result* result) {
  PQclear(result_);
  result_ = result;
}

int Result::Rows() const {
  return result_ == nullptr ? 0 : PQntuples(result_);
}

int Result::Columns() const {
  return result_ == nullptr ? 0 : PQnfields(result_);
}

bool Result::IsNull(int row, int column) const {
  if (row < 0 || row >= Rows() || column < 0 || column >= Columns()) return true;
  return PQgetisnull(result_, row, column) != 0;
}

std::int64_t Result::Int64(int row, int column) const {
  if (IsNull(row, column)) return 0;
  const char* value = PQgetvalue(result_, row, column);
  const int length = PQgetlength(result_, row, column);
  if (PQfformat(result_, column) == 0) return std::strtoll(value, nullptr, 10);
  switch (PQftype(result_, column)) {
    case BoolType:
      return length == 1 && value[0] != 0 ? 1 : 0;
    case Int2Type:
      return length == 2 ? static_cast<std::int16_t>(ReadBigEndian(value, 2)) : 0;
    case Int4Type:
      return length == 4 ? static_cast<std::int32_t>(ReadBigEndian(value, 4)) : 0;
    case OidType:
      return length == 4 ? static_cast<std::int64_t>(ReadBigEndian(value, 4)) : 0;
    case Int8Type:
      return length == 8 ? static_cast<std::int64_t>(ReadBigEndian(value, 8)) : 0;
    default:
      return 0;
  }
}

double Result::Double(int row, int column) const {
  if (IsNull(row, column)) return 0;
  const char* value = PQgetvalue(result_, row, column);
  const int length = PQgetlength(result_, row, column);
  if (PQfformat(result_, column) == 0) return std::strtod(value, nullptr);
  switch (PQftype(result_, column)) {
    case Float8Type:
      return length == 8 ? std::bit_cast<double>(ReadBigEndian(value, 8)) : 0;
    case Float4Type:
      return length == 4 ? std::bit_cast<float>(static_cast<std::uint32_t>(ReadBigEndian(value, 4)))
                         : 0;
    default:
      return static_cast<double>(Int64(row, column));
  }
}

std::string Result::Bytes(int row, int column) const {
  if (IsNull(row, column)) return {};
  return std::string(PQgetvalue(result_, row, column),
                     static_cast<std::size_t>(PQgetlength(result_, row, column)));
}

// Params.

void Params::Add(unsigned type, std::string value, bool binary, bool null) {
  storage_.push_back(std::move(value));
  types_.push_back(type);
  values_.push_back(null ? nullptr : storage_.back().data());
  lengths_.push_back(static_cast<int>(storage_.back().size()));
  formats_.push_back(binary ? 1 : 0);
}

Params& Params::Int(std::int64_t value) {
  Add(Int8Type, std::to_string(value), false);
  return *this;
}

Params& Params::NullInt() {
  Add(Int8Type, std::string(), false, true);
  return *this;
}

Params& Params::Double(double value) {
  // Shortest text that reads back to the same double; non-finite values as PostgreSQL spells them.
  std::string text;
  if (std::isnan(value)) {
    text = "NaN";
  } else if (value > std::numeric_limits<double>::max()) {
    text = "Infinity";
  } else if (value < -std::numeric_limits<double>::max()) {
    text = "-Infinity";
  } else {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.17g", value);
    text = buffer;
  }
  Add(Float8Type, std::move(text), false);
  return *this;
}

Params& Params::Bool(bool value) {
  Add(BoolType, value ? "t" : "f", false);
  return *this;
}

Params& Params::Bytes(std::string_view bytes) {
  Add(ByteaType, std::string(bytes), true);
  return *this;
}

Params& Params::Text(std::string_view text) {
  Add(TextType, std::string(text), false);
  return *this;
}

Params& Params::IntArray(const std::vector<std::int64_t>& values) {
  std::string text = "{";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text += ',';
    text += std::to_string(values[i]);
  }
  text += '}';
  Add(Int8ArrayType, std::move(text), false);
  return *this;
}

// Connection.

Connection::~Connection() {
  Close();
}

Connection::Connection(Connection&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    Close();
    connection_ = std::exchange(other.connection_, nullptr);
  }
  return *this;
}

Status Connection::Open(const std::string& uri, std::chrono::milliseconds connectTimeout) {
  Close();
  // libpq counts the timeout in whole seconds; at least one (0 would wait for ever).
  const long long seconds =
      std::max<long long>(1, std::chrono::duration_cast<std::chrono::seconds>(
                                 connectTimeout + std::chrono::milliseconds(999))
                                 .count());
  const std::string timeout = std::to_string(seconds);
  // Defaults first: the expanded URI (dbname) overrides what comes before it.
  // A server gone without a word (a network cut) is noticed within half a minute, also while a
  // statement waits for its answer (tcp_user_timeout, in milliseconds).
  const char* const keywords[] = {"connect_timeout",     "keepalives",       "keepalives_idle",
                                  "keepalives_interval", "keepalives_count", "tcp_user_timeout",
                                  "application_name",    "dbname",           nullptr};
  const char* const values[] = {timeout.c_str(), "1",        "10",        "5",    "3",
                                "30000",         "shopwalk", uri.c_str(), nullptr};
  PGconn* connection = PQconnectdbParams(keywords, values, 1);
  if (connection == nullptr) return Status("", "out of memory", true);
  if (PQstatus(connection) != CONNECTION_OK) {
    Status failure("", TrimmedMessage(PQerrorMessage(connection)), true);
    PQfinish(connection);
    return failure;
  }
  PQsetNoticeProcessor(connection, DropNotice, nullptr);
  connection_ = connection;
  return {};
}

bool Connection::IsAlive() const {
  return connection_ != nullptr && PQstatus(connection_) == CONNECTION_OK;
}

void Connection::Close() {
  if (connection_ != nullptr) PQfinish(connection_);
  connection_ = nullptr;
}

Status Connection::Check(pg_result* result) const {
  const ExecStatusType status = result == nullptr ? PGRES_FATAL_ERROR : PQresultStatus(result);
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_EMPTY_QUERY) {
    return {};
  }
  std::string state;
  std::string message;
  if (result != nullptr) {
    if (const char* field = PQresultErrorField(result, PG_DIAG_SQLSTATE)) state = field;
    message = TrimmedMessage(PQresultErrorMessage(result));
  }
  if (message.empty()) message = TrimmedMessage(PQerrorMessage(connection_));
  if (message.empty()) message = PQresStatus(status);
  const bool lost = PQstatus(connection_) != CONNECTION_OK || MeansConnectionLost(state);
  return Status(std::move(state), std::move(message), lost);
}

Status Connection::Execute(std::string_view sql) {
  if (connection_ == nullptr) return Status("", "not connected", true);
  const std::string text(sql);
  // With several statements libpq returns the last result; a failure stops at the failing one.
  Result result(PQexec(connection_, text.c_str()));
  return Check(result.result_);
}

Status Connection::Run(std::string_view sql, const Params& params, Result& result) {
  result.Reset(nullptr);
  if (connection_ == nullptr) return Status("", "not connected", true);
  const std::string text(sql);
  result.Reset(PQexecParams(connection_, text.c_str(), params.Count(), params.types_.data(),
                            params.values_.data(), params.lengths_.data(), params.formats_.data(),
                            1));
  Status status = Check(result.result_);
  if (!status) result.Reset(nullptr);
  return status;
}

Status Connection::Run(std::string_view sql, const Params& params) {
  Result result;
  return Run(sql, params, result);
}

bool Connection::InTransaction() const {
  if (connection_ == nullptr) return false;
  const PGTransactionStatusType status = PQtransactionStatus(connection_);
  return status == PQTRANS_INTRANS || status == PQTRANS_INERROR || status == PQTRANS_ACTIVE;
}

// Transaction.

Transaction::~Transaction() {
  if (open_ && connection_.IsAlive() && connection_.InTransaction()) {
    (void)connection_.Execute("ROLLBACK");
  }
}

Status Transaction::Begin(Isolation isolation) {
  Status status = connection_.Execute(isolation == Isolation::RepeatableReadOnly
                                          ? "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"
                                          : "BEGIN");
  open_ = status.Ok();
  return status;
}

Status Transaction::Commit() {
  // COMMIT of a transaction in which a statement failed rolls back without an error of its own.
  if (connection_.IsOpen() && PQtransactionStatus(connection_.Handle()) == PQTRANS_INERROR) {
    return Status("25P02", "the transaction failed earlier and was rolled back", false);
  }
  Status status = connection_.Execute("COMMIT");
  if (status) open_ = false;
  return status;
}

std::string RedactedUri(std::string_view uri) {
  std::string text(uri);
  // URI form: scheme://user:password@host...
  const std::size_t scheme = text.find("://");
  if (scheme != std::string::npos) {
    const std::size_t authorityStart = scheme + 3;
    const std::size_t authorityEnd = text.find_first_of("/?", authorityStart);
    const std::size_t at =
        text.rfind('@', authorityEnd == std::string::npos ? text.size() : authorityEnd);
    if (at != std::string::npos && at >= authorityStart) {
      const std::size_t colon = text.find(':', authorityStart);
      if (colon != std::string::npos && colon < at) text.erase(colon, at - colon);
    }
  }
  // password=... as a URI query parameter or a key=value word.
  for (std::size_t found = text.find("password="); found != std::string::npos;
       found = text.find("password=", found + 1)) {
    const std::size_t valueStart = found + 9;
    const std::size_t valueEnd = text.find_first_of("& ", valueStart);
    text.replace(valueStart, (valueEnd == std::string::npos ? text.size() : valueEnd) - valueStart,
                 "***");
  }
  return text;
}

}  // namespace shopwalk::pg
