/*
 * Shows a study's planar images in tool windows with adjustable window/level. Each frame,
 * planar_windows_ui drops entries whose image is gone and draws the open ones; draw_window
 * rebuilds the RGBA texture if the window/level differs from the pair it was built with. The body
 * is drawn after that check, so an edit made there reaches the picture on the next frame. Textures
 * belong to their PlanarWindow entry and are released through the shell when the entry is hidden,
 * dropped or needs another size.
 */
#include "app/planar/planar.hpp"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>
#include <imgui.h>

#include "app/platform/shell.hpp"
#include "app/widgets/detach.hpp"
#include "app/widgets/widgets.hpp"

namespace qrv::app::planar {

namespace {

constexpr float kMaxWidth = 1000000.0f;

void body(PlanarWindow& w, const extras::PlanarImage& img) {
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted("W/L:");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(110.0f);
    // Equal minimum and maximum mean no bounds to ImGui, so the center can be any value, negative
    // ones included.
    ImGui::DragFloat("##center", &w.center, 4.0f, 0.0f, 0.0f, "C %.1f");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(110.0f);
    ImGui::DragFloat("##width", &w.width, 8.0f, 1.0f, kMaxWidth, "W %.1f", ImGuiSliderFlags_AlwaysClamp);
    ImGui::SameLine();
    if (ImGui::Button("Auto")) std::tie(w.center, w.width) = auto_window(img);
    if (w.texture) {
        // Sizing by spacing rather than pixel counts keeps the proportions when the steps differ:
        // 1000 by 1000 pixels at 0.1 and 0.2 make a picture of 100 by 200.
        const double pw = static_cast<double>(img.cols) * img.spacing[0];
        const double ph = static_cast<double>(img.rows) * img.spacing[1];
        const float scale = display_scale(ImGui::GetContentRegionAvail().x, pw, ph);
        const ImVec2 size(static_cast<float>(pw * scale), static_cast<float>(ph * scale));
        if (size.x >= 1.0f && size.y >= 1.0f) {
            const ImVec2 at = ImGui::GetCursorScreenPos();
            // The button takes the right-drag and reserves the space. It also advances the cursor,
            // which is why the image is drawn at the position saved before it.
            ImGui::InvisibleButton("##picture", size, ImGuiButtonFlags_MouseButtonRight);
            ImGui::GetWindowDrawList()->AddImage(w.texture->id, at, ImVec2(at.x + size.x, at.y + size.y));
            if (ImGui::IsItemActive() && ImGui::IsMouseDragging(ImGuiMouseButton_Right, 0.0f)) {
                const ImVec2 d = ImGui::GetIO().MouseDelta;
                if (d.x != 0.0f || d.y != 0.0f)
                    std::tie(w.center, w.width) = drag_window({w.center, w.width}, d.x, d.y);
            }
            widgets::tip("Right-drag: window/level (x = width, y = center)");
        }
    }
    for (const auto& [key, value] : img.details) ImGui::TextDisabled("%s", fmt::format("{}: {}", key, value).c_str());
}

void draw_window(PlanarWindow& w, int ws, const extras::PlanarImage& img, Shell& sh) {
    const int cols = static_cast<int>(std::min<std::size_t>(img.cols, 16384));
    const int rows = static_cast<int>(std::min<std::size_t>(img.rows, 16384));
    if (cols == 0 || rows == 0) return;
    if (!w.texture || w.center != w.built_center || w.width != w.built_width) {
        const auto rgba = planar_pixels(img, {w.center, w.width});
        if (w.texture && w.texture->width == cols && w.texture->height == rows &&
            static_cast<std::size_t>(cols) * static_cast<std::size_t>(rows) == img.cols * img.rows) {
            sh.update_texture(w.texture->id, cols, rows, rgba);
        } else {
            if (w.texture) sh.free_texture(w.texture->id);
            w.texture.reset();
            // The buffer is laid out for the full image, so capped dimensions cannot describe it.
            // An image of 20000 by 100 is capped to 16384 by 100, the products differ, and the
            // window shows its controls without a picture.
            if (static_cast<std::size_t>(cols) * static_cast<std::size_t>(rows) == img.cols * img.rows)
                w.texture =
                    Texture{sh.create_texture(fmt::format("planar{}_{}", ws, w.image), cols, rows, rgba), cols, rows};
        }
        w.built_center = w.center;
        w.built_width = w.width;
    }
    detach::tool_window(*ImGui::GetCurrentContext(), fmt::format("planar_{}_{}", ws, w.image),
                        fmt::format("{}: {} [{}]", workspace_letter(ws), img.label, img.modality), w.open,
                        detach::Options{ImVec2(560.0f, 640.0f), false}, [&] { body(w, img); });
}

}  // namespace

std::vector<std::uint8_t> planar_pixels(const extras::PlanarImage& image, std::pair<float, float> window) {
    // The floor of 1 keeps the division below away from zero.
    const float width = std::max(window.second, 1.0f);
    const float low = window.first - width / 2.0f;
    std::vector<std::uint8_t> rgba(image.rows * image.cols * 4);
    const std::size_t n = std::min(image.pixels.size(), image.rows * image.cols);
    for (std::size_t i = 0; i < n; ++i) {
        // With center 100 and width 200, low is 0 and a pixel of 50 gives 63.75, stored as 63; for
        // MONOCHROME1 it is 191.
        const float g = std::clamp((image.pixels[i] - low) * 255.0f / width, 0.0f, 255.0f);
        // MONOCHROME1 runs from white down: the window's grey turned, the value kept.
        const auto v = static_cast<std::uint8_t>(image.monochrome1 ? 255.0f - g : g);
        rgba[i * 4 + 0] = v;
        rgba[i * 4 + 1] = v;
        rgba[i * 4 + 2] = v;
        rgba[i * 4 + 3] = 255;
    }
    // When there are fewer pixel values than rows times columns, the rest stays black but opaque.
    for (std::size_t i = n; i < image.rows * image.cols; ++i) rgba[i * 4 + 3] = 255;
    return rgba;
}

std::pair<float, float> auto_window(const extras::PlanarImage& image) {
    // A range of 0 to 4000 gives center 2000 and width 4000; a flat image gets width 1.
    return {(image.min_value + image.max_value) / 2.0f, std::max(image.max_value - image.min_value, 1.0f)};
}

std::pair<float, float> drag_window(std::pair<float, float> window, float dx, float dy) {
    // Width scales in proportion, and the center step uses the new width. From width 400, a move
    // of 10 right and 10 down gives width 420 and raises the center by 8.4.
    const float width = std::clamp(window.second * (1.0f + 0.005f * dx), 1.0f, kMaxWidth);
    return {window.first + 0.002f * dy * width, width};
}

float display_scale(float available_width, double physical_width, double physical_height) {
    // The negated comparisons also catch NaN. A scale of 0 makes the body skip the picture.
    if (!(physical_width > 0.0) || !(physical_height > 0.0)) return 0.0f;
    const double aw = std::max(static_cast<double>(available_width), 64.0);
    // The tighter limit wins: 200 by 400 in 540 points allows 2.7 across but 1.3 down, so the
    // picture is 260 by 520.
    return static_cast<float>(std::min(aw / physical_width, 520.0 / std::max(physical_height, 1.0)));
}

void planar_windows_ui(std::vector<PlanarWindow>& windows, const Slots& slots, Shell& sh) {
    std::vector<PlanarWindow> list = std::move(windows);
    // A moved-from vector has no guaranteed content, so it is emptied before the surviving entries
    // are put back in their order.
    windows.clear();
    for (auto& w : list) {
        const int ws = std::clamp(w.workspace, 0, kWorkspaces - 1);
        const auto& st = slots[static_cast<std::size_t>(ws)].study;
        // Checked every frame because the slot's study can change between frames, leaving the
        // stored image index without an image.
        if (!st || w.image >= st->planar_images.size()) {
            // The image is gone: so is its window.
            if (w.texture) sh.free_texture(w.texture->id);
            continue;
        }
        if (w.open) draw_window(w, ws, st->planar_images[w.image], sh);
        // A hidden window keeps its window/level for when it is shown again; its texture is
        // made again then.
        if (!w.open && w.texture) {
            sh.free_texture(w.texture->id);
            w.texture.reset();
        }
        windows.push_back(w);
    }
}

}  // namespace qrv::app::planar
