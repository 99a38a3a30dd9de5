#include "xml_file.h"

#include "platform/file_io.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace keyloom {

namespace fs = std::filesystem;

Status load_xml_document(const fs::path& path, TiXmlDocument& doc)
{
    // TinyXML opens a directory, takes its huge seek end for a length and
    // fails to allocate; report it as the file it cannot read.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        doc.SetError(TiXmlBase::TIXML_ERROR_OPENING_FILE, nullptr, nullptr, TIXML_ENCODING_UNKNOWN);
        return {Errc::xml_load_failed, doc.ErrorDesc()};
    }
    if (!doc.LoadFile(path.c_str()))
        return {Errc::xml_load_failed, doc.ErrorDesc()};
    return {};
}

std::string print_xml_document(const TiXmlDocument& doc)
{
    char* data = nullptr;
    std::size_t size = 0;
    FILE* stream = ::open_memstream(&data, &size);
    if (stream == nullptr)
        throw std::bad_alloc();
    // SaveFile(FILE*) is what SaveFile(path) runs between its fopen and fclose.
    const bool printed = doc.SaveFile(stream);
    const bool closed = std::fclose(stream) == 0;
    std::unique_ptr<char, decltype(&std::free)> owner(data, &std::free);
    if (!printed || !closed)
        throw std::bad_alloc();
    return std::string(data, size);
}

Status save_xml_document(const TiXmlDocument& doc, const fs::path& given)
{
    const std::string bytes = print_xml_document(doc);

    // Replace the file a link points to, not the link, as writing through
    // it would; a dangling link gets its target created.
    fs::path path = given;
    std::error_code link_error;
    for (int hops = 0; hops < 40 && fs::is_symlink(path, link_error); ++hops) {
        const fs::path target = fs::read_symlink(path, link_error);
        if (link_error)
            break;
        path = target.is_absolute() ? target : path.parent_path() / target;
    }

    // A rename needs only the folder's permission; a read-only file stays
    // read-only, as SaveFile(path) could not open it either.
    if (::access(path.c_str(), F_OK) == 0 && ::access(path.c_str(), W_OK) != 0)
        return {Errc::io_error, "cannot write " + path.string() + ": " + std::strerror(errno)};

    platform::AtomicFileWriter file;
    std::error_code ec = file.open(path, 0666, platform::AtomicFileWriter::ModePolicy::keep_existing);
    if (!ec)
        ec = file.write(bytes);
    if (!ec)
        ec = file.commit();
    if (ec)
        return {Errc::io_error, "cannot save " + path.string() + ": " + ec.message()};
    return {};
}

TiXmlElement* new_text_element(const char* name, const std::string& text)
{
    auto element = std::make_unique<TiXmlElement>(name);
    element->LinkEndChild(new TiXmlText(text));
    return element.release();
}

} // namespace keyloom
