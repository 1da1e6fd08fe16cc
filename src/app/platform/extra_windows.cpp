/*
 * Attaches a window layer and a store of values by id to an ImGui context. Both sit in one
 * process-wide map keyed by the context's address. The first set_extra_windows or memory call adds
 * the entry with a shutdown hook that erases it, so a later context at the same address starts
 * empty.
 */
#include "app/platform/extra_windows.hpp"

#include <imgui_internal.h>

#include <unordered_map>

namespace qrv::app::platform {

namespace {

struct ContextState {
    ExtraWindows* layer = nullptr;
    std::map<ImGuiID, std::any> memory;
};

std::unordered_map<ImGuiContext*, ContextState>& states() {
    static std::unordered_map<ImGuiContext*, ContextState> s;
    return s;
}

// The state of a context, dropped when the context shuts down.
ContextState& state(ImGuiContext& ctx) {
    auto& all = states();
    auto it = all.find(&ctx);
    if (it != all.end()) return it->second;
    ImGuiContextHook hook;
    hook.Type = ImGuiContextHookType_Shutdown;
    hook.Callback = [](ImGuiContext* c, ImGuiContextHook*) { states().erase(c); };
    ImGui::AddContextHook(&ctx, &hook);
    return all[&ctx];
}

}  // namespace

// Asking adds no entry; an unknown context gives null.
ExtraWindows* extra_windows(ImGuiContext& ctx) {
    auto& all = states();
    auto it = all.find(&ctx);
    return it == all.end() ? nullptr : it->second.layer;
}

void set_extra_windows(ImGuiContext& ctx, ExtraWindows* layer) { state(ctx).layer = layer; }

std::map<ImGuiID, std::any>& memory(ImGuiContext& ctx) { return state(ctx).memory; }

// The prefix's hash seeds the key's, so equal keys under different prefixes get separate ids.
ImGuiID pair_id(std::string_view prefix, std::string_view key) {
    const ImGuiID seed = ImHashStr(prefix.data(), prefix.size(), 0);
    return ImHashStr(key.data(), key.size(), seed);
}

}  // namespace qrv::app::platform
