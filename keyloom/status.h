// Typed outcome of a core operation. The export layer maps it to the C
// result and to the fixed LastMessage texts; the CLI prints message().
#pragma once

#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace keyloom {

enum class Errc {
    ok = 0,
    invalid_argument,      // refused before any work
    io_error,              // open, write, sync, rename or close failed
    directory_unavailable, // output directory missing and not creatable
    key_generation_failed, // the prime search gave up or the RNG failed
    guid_source_failed,    // the GUID generator reported an error
    not_found,             // file missing or record/line absent
    out_of_range,          // index past the end of a list
    xml_load_failed,       // message() holds the XML library's own text
    no_root_element,       // well-formed XML without an element
    port_unavailable,      // serial port could not be opened or configured
    write_failed,          // serial write did not complete
    lot_refused,           // a lot's journal that is not ours, damaged, or disagrees with its batch
    lot_in_use,            // a batch into a folder whose journal records burns
    lot_busy,              // another station held the lot's journal for longer than the wait
};

// Stable names for logs and JSON, in the order of Errc.
std::string_view errc_name(Errc code) noexcept;

class [[nodiscard]] Status {
public:
    Status() = default;
    Status(Errc code, std::string message = {}) : code_(code), message_(std::move(message)) {}
    Status(Errc code, std::string message, std::error_code cause)
        : code_(code), message_(std::move(message)), cause_(cause)
    {
    }

    static Status success() { return {}; }

    bool ok() const noexcept { return code_ == Errc::ok; }
    explicit operator bool() const noexcept { return ok(); }
    Errc code() const noexcept { return code_; }
    // Human-readable detail (never key material); may be empty.
    const std::string& message() const noexcept { return message_; }
    // The system's reason where message() is a fixed text without it (e.g.
    // an XML file that could not be read); empty otherwise.
    const std::error_code& cause() const noexcept { return cause_; }

private:
    Errc code_ = Errc::ok;
    std::string message_;
    std::error_code cause_;
};

} // namespace keyloom
