// Build-time tool: loads DCMTK's installed data dictionary through DCMTK's own reader and writes
// it out as a C++ table (generated/dcmtk_dictionary.cpp), which dcmtk_setup registers at start, so
// that no program of ours parses the dictionary's text files when it starts.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdicent.h>
#include <dcmtk/dcmdata/dcdict.h>
#include <dcmtk/dcmdata/dchashdi.h>

namespace {

// A C string literal, or nullptr.
std::string literal(const char* s) {
    if (s == nullptr) return "nullptr";
    std::string out = "\"";
    for (const unsigned char c : std::string(s)) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

void row(std::FILE* f, const DcmDictEntry& e) {
    std::fprintf(f, "    {0x%04x, 0x%04x, 0x%04x, 0x%04x, %d, %s, %d, %d, %s, %s, %d, %d},\n", e.getGroup(),
                 e.getElement(), e.getUpperGroup(), e.getUpperElement(), static_cast<int>(e.getEVR()),
                 literal(e.getTagName()).c_str(), e.getVMMin(), e.getVMMax(), literal(e.getStandardVersion()).c_str(),
                 literal(e.getPrivateCreator()).c_str(), static_cast<int>(e.getGroupRangeRestriction()),
                 static_cast<int>(e.getElementRangeRestriction()));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUT.cpp\n", argv[0]);
        return 2;
    }
    // The dictionary the toolkit was installed with, whatever the build's environment says.
    ::unsetenv("DCMDICTPATH");
    DcmDataDictionary dict(OFFalse, OFTrue);
    if (!dict.isDictionaryLoaded() || dict.numberOfEntries() == 0) {
        std::fprintf(stderr, "the installed DICOM dictionary (%s) could not be loaded\n", DCM_DICT_DEFAULT_PATH);
        return 1;
    }
    const std::string tmp = std::string(argv[1]) + ".tmp";
    std::FILE* f = std::fopen(tmp.c_str(), "w");
    if (f == nullptr) return 1;
    std::fprintf(f,
                 "// Generated at build time from %s by src/dicom/dcmtk_setup_gen/dictionary.cpp: do not edit.\n"
                 "#include \"dicom/dcmtk_setup_table.hpp\"\n\n"
                 "namespace qrv::dcmtk_setup::table {\n\n"
                 "const Entry kEntries[] = {\n",
                 DCM_DICT_DEFAULT_PATH);
    std::size_t n = 0;
    for (auto it = dict.normalBegin(); it != dict.normalEnd(); ++it, ++n) row(f, **it);
    for (auto it = dict.repeatingBegin(); it != dict.repeatingEnd(); ++it, ++n) row(f, **it);
    std::fprintf(f, "};\n\nconst std::size_t kEntryCount = %zu;\n\n}  // namespace qrv::dcmtk_setup::table\n", n);
    if (std::fclose(f) != 0 || std::rename(tmp.c_str(), argv[1]) != 0) return 1;
    return 0;
}
