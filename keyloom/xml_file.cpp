#include "xml_file.h"

#include "platform/atomic_file.h"
#include "platform/file_append.h"
#include "platform/file_system.h"
#include "platform/system.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

namespace keyloom {

namespace fs = std::filesystem;

namespace {

// TinyXML parses, prints and frees elements recursively; far deeper nesting
// than any of our files has would overflow the stack.
constexpr int kMaxDepth = 1000;

// A tag count, not a parse: enough to bound the depth TinyXML will recurse to.
bool too_deep(std::string_view text)
{
    int depth = 0;
    for (std::size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at + 1)) {
        const char next = at + 1 < text.size() ? text[at + 1] : '\0';
        const std::size_t end = text.find('>', at);
        if (next == '/') {
            --depth;
        } else if (next != '?' && next != '!' && !(end != std::string_view::npos && end > at && text[end - 1] == '/')) {
            if (++depth > kMaxDepth)
                return true;
        }
        if (end == std::string_view::npos)
            break;
        at = end;
    }
    return false;
}

// What TinyXML's LoadFile does to the bytes before parsing: the text ends at
// its first NUL, and CR LF or a lone CR becomes LF.
void normalise_line_ends(std::string& text)
{
    text.resize(std::strlen(text.c_str()));
    std::size_t out = 0;
    for (std::size_t in = 0; in < text.size(); ++in) {
        if (text[in] == '\r') {
            text[out++] = '\n';
            if (in + 1 < text.size() && text[in + 1] == '\n')
                ++in;
        } else {
            text[out++] = text[in];
        }
    }
    text.resize(out);
}

// TinyXML steps over a whole UTF-8 sequence from its lead byte even when the
// text ends inside it, up to three bytes past the terminator. Parsing from a
// copy with that many NULs more keeps every such step inside the buffer.
constexpr std::size_t kParsePadding = 4;

Status fail(TiXmlDocument& doc, int error)
{
    doc.SetError(error, nullptr, nullptr, TIXML_ENCODING_UNKNOWN);
    return {Errc::xml_load_failed, doc.ErrorDesc()};
}

// A text the reader drops: nothing but spaces, outside CDATA.
bool vanishes(const TiXmlNode* node)
{
    const TiXmlText* text = node->ToText();
    return text != nullptr && !text->CDATA() && fold_spaces(text->ValueStr()).empty();
}

const TiXmlNode* next_kept(const TiXmlNode* node)
{
    while (node != nullptr && vanishes(node))
        node = node->NextSibling();
    return node;
}

// Whether `read` is `meant` as far as the file format can tell them apart.
bool same_tree(const TiXmlNode& meant, const TiXmlNode& read)
{
    if (meant.Type() != read.Type())
        return false;
    switch (meant.Type()) {
    case TiXmlNode::TINYXML_DECLARATION: {
        const TiXmlDeclaration& a = *meant.ToDeclaration();
        const TiXmlDeclaration& b = *read.ToDeclaration();
        return std::string_view(a.Version()) == b.Version() && std::string_view(a.Encoding()) == b.Encoding() &&
               std::string_view(a.Standalone()) == b.Standalone();
    }
    case TiXmlNode::TINYXML_TEXT:
        return meant.ToText()->CDATA() == read.ToText()->CDATA() &&
               (meant.ToText()->CDATA() ? meant.ValueStr() == read.ValueStr()
                                        : fold_spaces(meant.ValueStr()) == fold_spaces(read.ValueStr()));
    case TiXmlNode::TINYXML_ELEMENT: {
        if (meant.ValueStr() != read.ValueStr())
            return false;
        const TiXmlAttribute* a = meant.ToElement()->FirstAttribute();
        const TiXmlAttribute* b = read.ToElement()->FirstAttribute();
        for (; a != nullptr && b != nullptr; a = a->Next(), b = b->Next())
            if (a->NameTStr() != b->NameTStr() || a->ValueStr() != b->ValueStr())
                return false;
        if (a != nullptr || b != nullptr)
            return false;
        break;
    }
    case TiXmlNode::TINYXML_DOCUMENT:
        break;
    default: // comments and unknown markup
        if (meant.ValueStr() != read.ValueStr())
            return false;
        break;
    }
    const TiXmlNode* a = next_kept(meant.FirstChild());
    const TiXmlNode* b = next_kept(read.FirstChild());
    for (; a != nullptr && b != nullptr; a = next_kept(a->NextSibling()), b = next_kept(b->NextSibling()))
        if (!same_tree(*a, *b))
            return false;
    return a == nullptr && b == nullptr;
}

} // namespace

Status load_xml_document(const fs::path& path, TiXmlDocument& doc)
{
    // A directory fails here too (EISDIR), as the file TinyXML cannot read.
    std::string text;
    if (const std::error_code ec = platform::read_file(path, text)) {
        Status failed = fail(doc, TiXmlBase::TIXML_ERROR_OPENING_FILE);
        return {failed.code(), failed.message(), ec};
    }
    return parse_xml_text(std::move(text), doc);
}

Status xml_open_failure()
{
    TiXmlDocument doc;
    return fail(doc, TiXmlBase::TIXML_ERROR_OPENING_FILE);
}

Status parse_xml_text(std::string text, TiXmlDocument& doc)
{
    doc.Clear();
    normalise_line_ends(text);
    if (too_deep(text))
        return fail(doc, TiXmlBase::TIXML_ERROR_PARSING_ELEMENT);
    text.append(kParsePadding, '\0');

    doc.Parse(text.c_str(), nullptr, TIXML_ENCODING_UNKNOWN);
    if (!doc.Error())
        return {};
    // Texts are stored byte for byte under a UTF-8 declaration, so a file
    // holding ANSI text fails the UTF-8 reading; read such a file byte for
    // byte rather than lose the registry or configuration to it.
    if (doc.ErrorId() != TiXmlBase::TIXML_ERROR_DOCUMENT_EMPTY) {
        TiXmlDocument legacy;
        legacy.Parse(text.c_str(), nullptr, TIXML_ENCODING_LEGACY);
        if (!legacy.Error()) {
            doc = legacy;
            return {};
        }
    }
    return {Errc::xml_load_failed, doc.ErrorDesc()};
}

std::string print_xml_document(const TiXmlDocument& doc)
{
    // SaveFile(FILE*) is what SaveFile(path) runs between its fopen and fclose.
    return platform::print_to_string([&doc](std::FILE* stream) { return doc.SaveFile(stream); });
}

Status save_xml_document(const TiXmlDocument& doc, const fs::path& given)
{
    return save_xml_document(doc, given, given);
}

Status save_xml_document(const TiXmlDocument& doc, const fs::path& given, const fs::path& shown)
{
    const std::string bytes = print_xml_document(doc);
    // TinyXML prints a few things it cannot read back, such as a quote in
    // the declaration; such a file could lose entries on its next load, so
    // it is not written.
    TiXmlDocument read;
    if (!parse_xml_text(bytes, read) || !same_tree(doc, read))
        return {Errc::io_error, "cannot save " + platform::text_from_path(shown) + ": its XML would not read back as written"};

    // The writer replaces the file a link leads to, not the link, by the
    // rule every save follows (see platform/save_target.h).
    const fs::path& path = given;
    // A rename needs only the folder's permission; a read-only file stays
    // read-only, as SaveFile(path) could not open it either.
    if (auto ec = platform::check_writable_if_exists(path))
        return {Errc::io_error, "cannot write " + platform::text_from_path(shown) + ": " + ec.message()};

    platform::AtomicFileWriter file;
    std::error_code ec = file.open(path, platform::FileAccess::shared);
    if (!ec)
        ec = file.write(bytes);
    if (!ec)
        ec = file.commit();
    if (ec)
        return {Errc::io_error, "cannot save " + platform::text_from_path(shown) + ": " + ec.message()};
    return {};
}

std::string fold_spaces(std::string_view text)
{
    std::string out;
    bool space = false;
    for (const char c : text) {
        if (c == ' ') {
            space = !out.empty();
            continue;
        }
        if (space)
            out += ' ';
        space = false;
        out += c;
    }
    return out;
}

Status check_xml_text(const fs::path& path, const char* name, std::string_view text)
{
    const auto refuse = [&](const char* what) -> Status {
        return {Errc::invalid_argument, "cannot save " + path.string() + ": " + name + " holds " + what + ", which XML cannot store"};
    };
    const auto byte = [&](std::size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u; };
    for (std::size_t k = 0; k < text.size(); ++k) {
        const unsigned b = byte(k);
        if (b < 0x20 && b != '\t' && b != '\n' && b != '\r')
            return refuse("a control character");
        // Only whole UTF-8 sequences are matched: a text in a legacy 8-bit
        // encoding is stored byte for byte and may hold these lead bytes.
        const bool continued = byte(k + 2) >= 0x80 && byte(k + 2) <= 0xBF;
        if (b == 0xEF && byte(k + 1) == 0xBF && (byte(k + 2) == 0xBE || byte(k + 2) == 0xBF))
            return refuse(byte(k + 2) == 0xBE ? "U+FFFE" : "U+FFFF");
        if (b == 0xED && byte(k + 1) >= 0xA0 && byte(k + 1) <= 0xBF && continued)
            return refuse("an encoded surrogate (U+D800 to U+DFFF)");
    }
    return {};
}

TiXmlElement* new_text_element(const char* name, const std::string& text)
{
    auto element = std::make_unique<TiXmlElement>(name);
    element->LinkEndChild(new TiXmlText(text));
    return element.release();
}

} // namespace keyloom
