/*
 * Counts mouse presses, releases and wheel steps from ImGui's input state and publishes them as
 * one JSON object in a file. update adds the current frame's input and then writes; note writes
 * without counting, so using it within a frame counts no click twice. Without an ImGui context
 * both do nothing.
 */
#include "qrv-ui/frame_state.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <imgui.h>
#include <nlohmann/json.hpp>

namespace qrv::ui {

std::optional<FrameState> FrameState::from_env() {
    const char* p = std::getenv("QRV_UI_STATE");
    // An empty variable counts as unset.
    if (p == nullptr || *p == '\0') return std::nullopt;
    return FrameState(p);
}

void FrameState::update(std::size_t line, std::string_view command) {
    if (ImGui::GetCurrentContext() == nullptr) return;
    const ImGuiIO& io = ImGui::GetIO();
    for (std::size_t b = 0; b < presses_.size(); ++b) {
        if (io.MouseClicked[b]) ++presses_[b];
        if (io.MouseReleased[b]) ++releases_[b];
    }
    wheel_ += io.MouseWheel;
    write(line, command);
}

void FrameState::note(std::size_t line, std::string_view command) {
    if (ImGui::GetCurrentContext() == nullptr) return;
    write(line, command);
}

void FrameState::write(std::size_t line, std::string_view command) const {
    const ImGuiIO& io = ImGui::GetIO();
    nlohmann::ordered_json j;
    j["frame"] = ImGui::GetFrameCount();
    j["line"] = line;
    j["command"] = std::string(command);
    if (ImGui::IsMousePosValid(&io.MousePos))
        j["mouse"] = {static_cast<int>(io.MousePos.x), static_cast<int>(io.MousePos.y)};
    else
        j["mouse"] = nullptr;
    auto down = nlohmann::ordered_json::array();
    for (std::size_t b = 0; b < presses_.size(); ++b) down.push_back(io.MouseDown[b]);
    j["down"] = std::move(down);
    j["presses"] = presses_;
    j["releases"] = releases_;
    j["wheel"] = wheel_;
    // No sync to the disk: the file lives as long as the run, and only its reader needs it whole.
    const std::string text = j.dump() + "\n";
    std::filesystem::path tmp = path_;
    tmp += ".part";
    if (std::FILE* f = std::fopen(tmp.c_str(), "wb")) {
        const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
        // fclose runs even after a short write, and its result matters because buffered data may
        // fail only there. A failure leaves the previous file in place, and the error code keeps a
        // failed rename from throwing.
        if (std::fclose(f) == 0 && written) {
            std::error_code ec;
            std::filesystem::rename(tmp, path_, ec);
        }
    }
}

}  // namespace qrv::ui
