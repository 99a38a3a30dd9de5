// The load path of RSA_SavePublicKeyXml on arbitrary files: a file that
// does not load is left byte for byte as it was; one that does gains one
// Device entry, the last child of its root, and still loads.
#include "fuzz_util.h"
#include "keyloom.h"
#include "xml_file.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <tinyxml.h>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    keyloom::fuzz::silence_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const keyloom::fuzz::ScratchFile file(".xml");
    if (size == 0)
        return 0; // an absent file would be created instead; this target is about loading
    file.write(data, size);
    const unsigned char id[16] = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                                  0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    const bool ok = RSA_SavePublicKeyXml(file.path(), id, "1234567890", "other", "V1.0.0", "V1.0.0", 1) != 0;

    std::ifstream in(file.path(), std::ios::binary);
    const std::string after{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!ok) {
        if (after != std::string(reinterpret_cast<const char*>(data), size))
            std::abort();
        return 0;
    }
    TiXmlDocument doc;
    if (!keyloom::load_xml_document(file.path(), doc))
        std::abort();
    const TiXmlElement* root = doc.RootElement();
    const TiXmlNode* last = root ? root->LastChild() : nullptr;
    const TiXmlElement* device = last ? last->ToElement() : nullptr;
    if (device == nullptr || std::strcmp(device->Value(), "Device") != 0)
        std::abort();
    const TiXmlElement* idElement = device->FirstChildElement("ID");
    if (idElement == nullptr || idElement->GetText() == nullptr ||
        std::strcmp(idElement->GetText(), "33221100554477668899AABBCCDDEEFF") != 0)
        std::abort();
    return 0;
}
