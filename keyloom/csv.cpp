#include "csv.h"

namespace keyloom {

void CsvWriter::write_field(std::string_view text)
{
    if (!at_row_start_)
        sink_.append(std::string_view(&separator_, 1));
    // Newlines inside a field are stored as CR LF too, as a text-mode stream would.
    for (std::size_t nl; (nl = text.find('\n')) != std::string_view::npos;) {
        sink_.append(text.substr(0, nl));
        sink_.append("\r\n");
        text.remove_prefix(nl + 1);
    }
    sink_.append(text);
    at_row_start_ = false;
}

void CsvWriter::write_char(char c)
{
    if (c == '\n') {
        sink_.append("\r\n");
        at_row_start_ = true;
    } else {
        sink_.append(std::string_view(&c, 1));
    }
}

} // namespace keyloom
