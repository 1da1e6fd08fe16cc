// Helpers shared by the tests of the DICOM writers: temporary folders, running the external
// checkers, and reading written files back with the toolkit.
#pragma once

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcmetinf.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <gtest/gtest.h>

#include "dicom/dcmtk_setup.hpp"

namespace qrv::testing {

// A fresh folder under the system's temporary folder, removed with the object.
class TempDir {
public:
    TempDir() {
        std::string templ = (std::filesystem::temp_directory_path() / "qrv-test-XXXXXX").string();
        if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = templ;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

struct CommandResult {
    int status = -1;
    std::string output;  // standard output and standard error together
};

// Runs a shell command line and collects what it prints.
inline CommandResult run_command(const std::string& command) {
    CommandResult r;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return r;
    std::array<char, 4096> buf{};
    size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) r.output.append(buf.data(), n);
    const int st = ::pclose(pipe);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

inline std::string quoted(const std::filesystem::path& p) {
    std::string out = "'";
    for (char c : p.string()) out += (c == '\'') ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The error and warning lines dciodvfy prints for a file.
// A checker that dies by a signal (the shell then reports 128 + the signal) or prints nothing
// fails the test rather than passing unchecked.
inline std::vector<std::string> dciodvfy_lines(const std::filesystem::path& file, const char* kind) {
    auto r = run_command("dciodvfy " + quoted(file));
    EXPECT_TRUE(r.status >= 0 && r.status < 128) << "dciodvfy died on " << file << " (status " << r.status << ")\n"
                                                 << r.output;
    EXPECT_FALSE(r.output.empty()) << "dciodvfy printed nothing for " << file;
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < r.output.size()) {
        size_t end = r.output.find('\n', start);
        if (end == std::string::npos) end = r.output.size();
        std::string line = r.output.substr(start, end - start);
        if (line.rfind(kind, 0) == 0) lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// A copy of `file` in `dir` without its pixel data (`dcmodify -ea PixelData`), for the objects
// dciodvfy aborts on (32-bit OW pixel data).
inline std::filesystem::path pixelless_copy(const std::filesystem::path& file, const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    const auto copy = dir / file.filename();
    std::filesystem::copy_file(file, copy, std::filesystem::copy_options::overwrite_existing);
    const auto r = run_command("dcmodify -nb -ea PixelData " + quoted(copy));
    EXPECT_EQ(r.status, 0) << r.output;
    return copy;
}

// Whether a dciodvfy error line on such a copy says no more than that the pixel data is absent:
// the missing Pixel Data itself, and the pixel description whose condition is its presence.
inline bool pixelless_artifact(const std::string& line) {
    if (line == "Error - Missing attribute Type 1C Conditional Element=<PixelData> Module=<ImagePixel>") return true;
    static const std::string conditional =
        "Error - Attribute present when condition unsatisfied (which may not be present otherwise) Type 1C "
        "Conditional Element=<";
    static const std::string module = "> Module=<RTDose>";
    if (line.rfind(conditional, 0) != 0 || line.size() < conditional.size() + module.size() ||
        line.compare(line.size() - module.size(), module.size(), module) != 0)
        return false;
    const std::string element = line.substr(conditional.size(), line.size() - conditional.size() - module.size());
    for (const char* e : {"SamplesPerPixel", "PhotometricInterpretation", "BitsAllocated", "BitsStored", "HighBit",
                          "PixelRepresentation", "DoseGridScaling"})
        if (element == e) return true;
    return false;
}

// A file read back whole.
inline std::unique_ptr<DcmFileFormat> load(const std::filesystem::path& file) {
    dcmtk_setup::ensure();
    auto ff = std::make_unique<DcmFileFormat>();
    if (ff->loadFile(OFFilename(file.c_str())).bad()) return nullptr;
    return ff;
}

// The text of an element of an item, or "<absent>".
inline std::string str(DcmItem& item, const DcmTagKey& tag) {
    OFString v;
    DcmElement* el = nullptr;
    if (item.findAndGetElement(tag, el, OFFalse).bad() || el == nullptr) return "<absent>";
    if (el->getOFStringArray(v).bad()) return "<unreadable>";
    return v.c_str();
}
inline std::string str(DcmItem& item, uint16_t g, uint16_t e) { return str(item, DcmTagKey(g, e)); }

inline bool has(DcmItem& item, const DcmTagKey& tag) { return item.tagExists(tag, OFFalse); }
inline bool has(DcmItem& item, uint16_t g, uint16_t e) { return has(item, DcmTagKey(g, e)); }

inline DcmSequenceOfItems* seq(DcmItem& item, const DcmTagKey& tag) {
    DcmSequenceOfItems* s = nullptr;
    if (item.findAndGetSequence(tag, s, OFFalse).bad()) return nullptr;
    return s;
}
inline DcmSequenceOfItems* seq(DcmItem& item, uint16_t g, uint16_t e) { return seq(item, DcmTagKey(g, e)); }

// Item i of the sequence `tag` of an item; fails the test when it is missing.
inline DcmItem& at(DcmItem& item, const DcmTagKey& tag, unsigned long i = 0) {
    DcmSequenceOfItems* s = seq(item, tag);
    if (s == nullptr || i >= s->card()) throw std::runtime_error("missing sequence item");
    return *s->getItem(i);
}
inline DcmItem& at(DcmItem& item, uint16_t g, uint16_t e, unsigned long i = 0) { return at(item, DcmTagKey(g, e), i); }

}  // namespace qrv::testing
