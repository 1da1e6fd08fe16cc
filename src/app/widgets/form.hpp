// Labelled two-column forms: a left cell that names a setting (optionally with a hover text over
// the whole cell) and a right cell with the widgets that edit it. The column widths are the GUI
// toolkit's table memory under the form's id, so names stay aligned while rows change.
#pragma once

#include <cstdlib>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include <imgui.h>

namespace qrv::app::form {

// The least width of a name cell and of a wide row's content, in points.
inline constexpr float kNameWidth = 104.0f;
inline constexpr float kWideWidth = 260.0f;

class Form {
public:
    // Starts a row and fills its left cell; the caller's widgets then go into the right cell.
    void name(std::string_view label, std::optional<std::string_view> tip = std::nullopt);
    // A whole row without a name: an empty left cell, the content in a right cell at least 260
    // points wide.
    template <class F>
    void wide(F&& content) {
        begin_wide();
        std::forward<F>(content)();
        end_wide();
    }

    // Whether the grid is drawn (a hidden window skips the table; the body still runs).
    bool shown = true;

private:
    void begin_wide();
    void end_wide();
};

bool begin_grid(std::string_view id);
void end_grid(bool shown);
[[noreturn]] void body_not_run();

// A grid identified by `id` (two columns, 8 points between columns and 4 between rows) that runs
// `body` exactly once with a Form; returns the body's result.
template <class F>
auto form(std::string_view id, F&& body) -> std::invoke_result_t<F, Form&> {
    using R = std::invoke_result_t<F, Form&>;
    Form f;
    f.shown = begin_grid(id);
    if constexpr (std::is_void_v<R>) {
        std::forward<F>(body)(f);
        end_grid(f.shown);
    } else {
        std::optional<R> result;
        result.emplace(std::forward<F>(body)(f));
        end_grid(f.shown);
        if (!result) body_not_run();
        return std::move(*result);
    }
}

}  // namespace qrv::app::form
