/*
 * Runs parameterised SQL as prepared statements on the connection that GetMysql supplies. StmtExec
 * and StmtQuery take the database lock, let Run prepare, bind and execute, and then read the
 * affected rows or fetch the result as text. DbUsable is the step before them: it checks the
 * connection and sets its character set. Failures return -1 and leave their message in a
 * per-thread string for StmtError.
 */
#include "db_stmt.h"

#include <cstring>
#include <memory>

namespace web {
namespace {

// One per thread, so requests running side by side do not see each other's messages. Success does
// not clear it.
thread_local std::string t_last_error;

struct StmtClose {
  void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};
using StmtPtr = std::unique_ptr<MYSQL_STMT, StmtClose>;
struct ResultFree {
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};

// Parameter buffers live as long as the statement runs.
struct Bound {
  std::vector<MYSQL_BIND> binds;
  std::vector<long long> numbers;
  std::vector<unsigned long> lengths;
};

void Bind(const std::vector<SqlParam>& params, Bound* b) {
  // All three vectors get their full size before the loop, because the binds keep pointers into
  // numbers and lengths; growing either later would leave those pointers dangling.
  b->binds.assign(params.size(), MYSQL_BIND{});
  b->numbers.assign(params.size(), 0);
  b->lengths.assign(params.size(), 0);
  for (size_t i = 0; i < params.size(); ++i) {
    MYSQL_BIND& m = b->binds[i];
    if (std::holds_alternative<std::nullptr_t>(params[i])) {
      m.buffer_type = MYSQL_TYPE_NULL;
    } else if (const long long* n = std::get_if<long long>(&params[i])) {
      b->numbers[i] = *n;
      m.buffer_type = MYSQL_TYPE_LONGLONG;
      m.buffer = &b->numbers[i];
    } else {
      const std::string& s = std::get<std::string>(params[i]);
      b->lengths[i] = s.size();
      m.buffer_type = MYSQL_TYPE_STRING;
      // Points into the caller's string without a copy, so params must stay unchanged until the
      // statement has run. The cast is needed only because the bind structure is shared with
      // output buffers.
      m.buffer = const_cast<char*>(s.data());
      m.buffer_length = s.size();
      m.length = &b->lengths[i];
    }
  }
}

// Prepares and runs one statement; the caller holds the connection lock.
StmtPtr Run(const std::string& sql, const std::vector<SqlParam>& params) {
  MYSQL* conn = GetMysql();
  if (!conn) {
    t_last_error = "no database connection";
    return nullptr;
  }
  StmtPtr st(mysql_stmt_init(conn));
  if (!st) {
    t_last_error = "out of memory";
    return nullptr;
  }
  if (mysql_stmt_prepare(st.get(), sql.data(), sql.size()) != 0) {
    t_last_error = mysql_stmt_error(st.get());
    return nullptr;
  }
  // mysql_stmt_bind_param gets no array size and reads one bind per placeholder, so a short list
  // would be read past its end.
  if (mysql_stmt_param_count(st.get()) != params.size()) {
    t_last_error = "parameter count";
    return nullptr;
  }
  // May end with this function, as input buffers are needed only up to the execute call.
  Bound b;
  Bind(params, &b);
  if ((!params.empty() && mysql_stmt_bind_param(st.get(), b.binds.data()) != 0) ||
      mysql_stmt_execute(st.get()) != 0) {
    t_last_error = mysql_stmt_error(st.get());
    return nullptr;
  }
  return st;
}

}  // namespace

bool DbUsable() {
  auto lock = LockDb();
  if (CheckAndReconnectDb("web", DB_WHO_USER) != 1) return false;
  // The daemons' connection speaks GB2312; the console stores GBK texts
  // verbatim, so its own connection speaks GBK (the tables' set).
  static unsigned gbk_conn = 0;
  // A reconnect gives a new connection id and loses the character set, so it is set once per id.
  // The static is guarded by the lock above. If setting fails, the id is not remembered and the
  // next call tries again.
  unsigned id = GetMysqlID();
  if (id != gbk_conn) {
    if (mysql_set_character_set(GetMysql(), "gbk") != 0) return false;
    gbk_conn = id;
  }
  return true;
}

// Returns 0 or -1; on failure affected is left untouched.
int StmtExec(const std::string& sql, const std::vector<SqlParam>& params, long* affected) {
  auto lock = LockDb();
  StmtPtr st = Run(sql, params);
  if (!st) return -1;
  if (affected) *affected = static_cast<long>(mysql_stmt_affected_rows(st.get()));
  return 0;
}

int StmtQuery(const std::string& sql, const std::vector<SqlParam>& params, DbRows* out) {
  *out = DbRows{};
  // Declared before the statement, so the statement is closed first and the lock released last.
  // The connection is shared, and the lock must span the whole fetch.
  auto lock = LockDb();
  StmtPtr st = Run(sql, params);
  if (!st) return -1;
  std::unique_ptr<MYSQL_RES, ResultFree> meta(mysql_stmt_result_metadata(st.get()));
  // No metadata is taken as a statement without a result set: success with no names and no rows.
  if (!meta) return 0;
  // Must be set before the result is stored; only then does the library work out max_length, from
  // which the buffers below are sized.
  my_bool update = 1;
  mysql_stmt_attr_set(st.get(), STMT_ATTR_UPDATE_MAX_LENGTH, &update);
  if (mysql_stmt_store_result(st.get()) != 0) {
    t_last_error = mysql_stmt_error(st.get());
    return -1;
  }
  unsigned nf = mysql_num_fields(meta.get());
  MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());
  std::vector<MYSQL_BIND> binds(nf, MYSQL_BIND{});
  std::vector<std::string> bufs(nf);
  std::vector<unsigned long> lens(nf);
  std::vector<my_bool> nulls(nf);
  for (unsigned i = 0; i < nf; ++i) {
    out->names.emplace_back(fields[i].name);
    // A longest value of 5 bytes gets a buffer of 6. The extra byte also keeps the buffer from
    // being empty when the column holds only empty or null values.
    bufs[i].resize(fields[i].max_length + 1);
    binds[i].buffer_type = MYSQL_TYPE_STRING;
    binds[i].buffer = bufs[i].data();
    binds[i].buffer_length = bufs[i].size();
    binds[i].length = &lens[i];
    binds[i].is_null = &nulls[i];
  }
  if (nf && mysql_stmt_bind_result(st.get(), binds.data()) != 0) {
    t_last_error = mysql_stmt_error(st.get());
    return -1;
  }
  for (;;) {
    int r = mysql_stmt_fetch(st.get());
    if (r == MYSQL_NO_DATA) break;
    // Rows read before this error stay in out, so callers may use the rows only when the result is
    // 0.
    if (r == 1) {
      t_last_error = mysql_stmt_error(st.get());
      return -1;
    }
    auto& row = out->rows.emplace_back(nf);
    // Null columns keep their empty optional, which sets them apart from empty strings. The length
    // is capped because lens holds the full length of a value even if it was truncated.
    for (unsigned i = 0; i < nf; ++i)
      if (!nulls[i]) row[i] = std::string(bufs[i].data(), std::min<size_t>(lens[i], bufs[i].size() - 1));
  }
  return 0;
}

// Meaningful only right after a failed call on the same thread.
std::string StmtError() { return t_last_error; }

}  // namespace web
