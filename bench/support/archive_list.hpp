// A listing of an archive with many patients, one chest study each, as the archive window shows
// it after a scan: for the window's frame benchmarks, without writing the studies.
#pragma once

#include <cstddef>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "store/archive.hpp"

namespace qrv_bench {

inline std::vector<qrv::archive::PatientEntry> archive_listing(const std::filesystem::path& root, std::size_t n) {
    std::vector<qrv::archive::PatientEntry> list(n);
    for (std::size_t i = 0; i < list.size(); ++i) {
        list[i].name = fmt::format("PATIENT^{}", i);
        list[i].id = fmt::format("ID{}", i);
        list[i].dir = root / list[i].id;
        qrv::archive::StudyEntry s;
        s.uid = fmt::format("1.2.3.{}", i);
        s.date = "20240102";
        s.description = "Chest";
        s.modalities = {"CT", "RTSTRUCT"};
        s.files = 120;
        s.dir = list[i].dir / s.uid;
        list[i].studies.push_back(std::move(s));
    }
    return list;
}

}  // namespace qrv_bench
