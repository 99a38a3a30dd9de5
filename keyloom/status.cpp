/*
 * Maps each Errc to a string literal, so the returned views stay valid for the whole run and
 * nothing is allocated.
 */
#include "status.h"

namespace keyloom {

std::string_view errc_name(Errc code) noexcept
{
    // No default label, so compilers that warn about unhandled enumerators can flag a new Errc
    // without a name.
    switch (code) {
    case Errc::ok: return "ok";
    case Errc::invalid_argument: return "invalid_argument";
    case Errc::io_error: return "io_error";
    case Errc::directory_unavailable: return "directory_unavailable";
    case Errc::key_generation_failed: return "key_generation_failed";
    case Errc::guid_source_failed: return "guid_source_failed";
    case Errc::not_found: return "not_found";
    case Errc::out_of_range: return "out_of_range";
    case Errc::xml_load_failed: return "xml_load_failed";
    case Errc::no_root_element: return "no_root_element";
    case Errc::port_unavailable: return "port_unavailable";
    case Errc::write_failed: return "write_failed";
    case Errc::lot_refused: return "lot_refused";
    case Errc::lot_in_use: return "lot_in_use";
    case Errc::lot_busy: return "lot_busy";
    }
    // Reached only by values outside the enumerators, such as static_cast<Errc>(99).
    return "unknown";
}

} // namespace keyloom
