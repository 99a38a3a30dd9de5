// What the lot server's files share about libpq: results owned, calls
// checked, and the server's errors turned into a Status.
#pragma once

#include "status.h"

#include <libpq-fe.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace keyloom::pg {

struct ResultDeleter {
    void operator()(PGresult* result) const noexcept { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// libpq's texts span lines; a Status is one.
std::string one_line(std::string_view text);

// `what` failed: the connection lost, or the server's primary message.
Status failure(pg_conn* conn, const PGresult* result, std::string_view what);

// Runs `sql` with text parameters; a result other than `expected` is a failure.
Status exec(pg_conn* conn, const char* sql, const std::vector<std::string>& params, ExecStatusType expected,
            Result& out, std::string_view what, int result_format = 0);
Status exec_command(pg_conn* conn, const char* sql, std::string_view what);

// bytea's hexadecimal input form: "\x" and two digits a byte.
std::string bytea_text(std::span<const std::uint8_t> bytes);

} // namespace keyloom::pg
