// Loading and saving the library's XML files (the public key registry and
// the configuration store). Files are read the way TinyXML's own loader
// reads them, so callers see its error texts, and written with its printer,
// but through an atomic replace instead of TinyXML's truncate-then-write
// SaveFile.
#pragma once

#include "status.h"

#include <filesystem>
#include <string>
#include <string_view>

#include <tinyxml.h>

namespace keyloom {

// Loads `path` with default encoding detection. Errors: xml_load_failed,
// whose message() is TinyXML's ErrorDesc() verbatim ("Failed to open file",
// "Error document empty.", ...); a file that could not be read has the
// system's reason in cause().
Status load_xml_document(const std::filesystem::path& path, TiXmlDocument& doc);

// The failure load_xml_document reports for a file it cannot open.
Status xml_open_failure();

// Parses XML text held in memory as load_xml_document parses a file's bytes.
Status parse_xml_text(std::string text, TiXmlDocument& doc);

// The exact bytes TiXmlDocument::SaveFile(path) would write for `doc`.
// Throws std::bad_alloc when the printer runs out of memory.
std::string print_xml_document(const TiXmlDocument& doc);

// Replaces `path` with the printed document: temporary file beside the
// file its links lead to,
// synced, renamed over the target, directory synced. A new file gets 0666
// less the umask, an existing one keeps its group, mode and (where
// permitted) owner; an existing file that we
// may not write is refused, as SaveFile(path) would fail on it, and so is a
// document whose printed form would not read back as the same tree. On any
// failure the earlier file is untouched. Errors: io_error.
Status save_xml_document(const TiXmlDocument& doc, const std::filesystem::path& path);
// The same, where `path` reaches the file through a held folder and `shown`
// is how messages name it.
Status save_xml_document(const TiXmlDocument& doc, const std::filesystem::path& path,
                         const std::filesystem::path& shown);

// A text as reading it back from a saved file gives it: spaces at either
// end dropped, inner runs cut to one. All the reading may change in a text.
std::string fold_spaces(std::string_view text);

// Refuses a text that XML 1.0 cannot hold, which standard readers reject:
// a C0 control character other than TAB, LF and CR (the printer would write
// it as a character reference), and U+FFFE, U+FFFF or a surrogate encoded
// as UTF-8. Errors: invalid_argument, naming the file
// and the element `name`.
Status check_xml_text(const std::filesystem::path& path, const char* name, std::string_view text);

// A new element holding one text node, ready for LinkEndChild.
TiXmlElement* new_text_element(const char* name, const std::string& text);

} // namespace keyloom
