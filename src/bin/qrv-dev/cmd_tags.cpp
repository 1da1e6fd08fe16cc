// `qrv-dev tags FILE TAG...`: what the element getters read from the chosen top-level tags.
#include <cstdio>
#include <optional>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdict.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dctag.h>

#include "base/text.hpp"
#include "bin/qrv-dev/command.hpp"
#include "dicom/dicomfile.hpp"
#include "study/loader.hpp"

namespace qrv::dev {
namespace {

// "0010,0010", "(0010,0010)", "00100010" or a dictionary keyword such as "PatientName".
std::optional<DcmTagKey> parse_tag(const std::string& s) {
    // The trailing %c in each pattern detects what follows the digits: a count of 2 means the text
    // ended there, and a count of 3 means one more character was read into end.
    unsigned g = 0, e = 0;
    char end = 0;
    if (std::sscanf(s.c_str(), "(%4x,%4x%c", &g, &e, &end) == 3 && end == ')') return DcmTagKey(g, e);
    // "0010,0010" gives a count of 2 and is taken; "0010,0010x" gives 3 and falls through to the
    // name lookup.
    if (std::sscanf(s.c_str(), "%4x,%4x%c", &g, &e, &end) == 2) return DcmTagKey(g, e);
    // "00100010" splits into 0010 and 0010. The length test is needed because %4x also accepts
    // fewer digits: "0010001" would otherwise be read as group 0010, element 001.
    if (s.size() == 8 && std::sscanf(s.c_str(), "%4x%4x%c", &g, &e, &end) == 2) return DcmTagKey(g, e);
    DcmTag tag;
    // Names are tried last and need the toolkit's dictionary, which main sets up before it runs a
    // command.
    if (DcmTag::findTagFromName(s.c_str(), tag).good()) return DcmTagKey(tag.getGroup(), tag.getElement());
    return std::nullopt;
}

template <class T, class F>
nlohmann::ordered_json or_null(const std::optional<T>& v, F&& f) {
    // Null stands for a getter that returned nothing, which keeps it apart from an empty text or a
    // zero. Both arms are made JSON values because the conditional operator needs a common type.
    return v ? nlohmann::ordered_json(f(*v)) : nlohmann::ordered_json(nullptr);
}

// Every tag is parsed before the file is opened, so one unknown tag ends the command without any
// reading and without partial output.
int run_tags(const Args& args) {
    if (args.size() < 2) return usage_error("tags");
    std::vector<DcmTagKey> tags;
    for (std::size_t i = 1; i < args.size(); ++i) {
        auto t = parse_tag(args[i]);
        if (!t) return fail_with(fmt::format("unknown tag {}", args[i]));
        tags.push_back(*t);
    }
    auto file = dicomfile::open(args[0]);
    if (!file) {
        // What the file is, when that says more than the reader's refusal: a FIFO, a link that
        // leads nowhere, an empty file.
        const loader::Skipped why = loader::unread_file(args[0]);
        // For any other kind the reader's own error is the better message and is printed
        // unchanged.
        if (why.kind != loader::SkipKind::TooShort && why.kind != loader::SkipKind::Special &&
            why.kind != loader::SkipKind::Link)
            return fail_with(fmt::format("{:#}", file.error()));
        if (why.kind == loader::SkipKind::TooShort)
            return fail_with(fmt::format("{} was not read: it is too short for DICOM ({})", args[0], why.reason));
        return fail_with(fmt::format("{} was not read: {}", args[0], why.reason));
    }
    // The dataset belongs to the object held by file, so file has to stay alive for as long as ds
    // and the item pointers taken from it are in use.
    DcmDataset& ds = *(*file)->getDataset();

    nlohmann::ordered_json out;
    out["file"] = args[0];
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const DcmTagKey& t : tags) {
        nlohmann::ordered_json j;
        j["tag"] = t.toString().c_str();
        // A DcmTagKey holds only the group and element numbers; the DcmTag made from it supplies
        // the name.
        DcmTag named(t);
        j["name"] = named.getTagName();
        // Each getter is asked about each tag, whatever its type, so one entry shows side by side
        // which readings succeed and which come out as null.
        j["str"] =
            or_null(loader::str_of(ds, t), [](const std::string& s) { return text::lossy_utf8(std::string_view(s)); });
        j["f64"] = or_null(loader::f64_of(ds, t), [](double v) { return text::plain(v); });
        j["i32"] = or_null(loader::i32_of(ds, t), [](std::int32_t v) { return v; });
        j["f64s"] = or_null(loader::f64s_of(ds, t), [](const std::vector<double>& v) {
            nlohmann::ordered_json a = nlohmann::ordered_json::array();
            for (double x : v) a.push_back(text::plain(x));
            return a;
        });
        // Only the number of items is printed; their contents are not descended into.
        j["items"] = or_null(loader::items_of(ds, t), [](const std::vector<DcmItem*>& v) { return v.size(); });
        list.push_back(std::move(j));
    }
    out["tags"] = std::move(list);
    print_json(out);
    return 0;
}

Register reg("tags", {"tags FILE TAG...",
                      "the element getters' view of the chosen top-level tags (keyword or gggg,eeee)", run_tags});

}  // namespace
}  // namespace qrv::dev
