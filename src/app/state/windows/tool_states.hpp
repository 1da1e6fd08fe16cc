// The states of the tool windows that keep theirs by type: a window's state is made when it opens,
// found while it is open and dropped when it closes; or, for a window or section whose state
// outlives its closing, kept from its first use as long as the viewer. Only the window's own unit
// and its tests name the state's type, so such a window adds no field to a context.
#pragma once

#include <map>
#include <memory>
#include <typeindex>
#include <utility>

namespace qrv::app::windows {

class ToolStates {
public:
    // The open window's state; nothing while it is closed.
    template <class T>
    T* find() {
        const auto it = states_.find(std::type_index(typeid(T)));
        return it == states_.end() ? nullptr : static_cast<T*>(it->second.get());
    }
    template <class T>
    const T* find() const {
        const auto it = states_.find(std::type_index(typeid(T)));
        return it == states_.end() ? nullptr : static_cast<const T*>(it->second.get());
    }
    // Opens the window with `state`, in place of any state it had open.
    template <class T>
    T& open(T state = T{}) {
        auto made = std::make_shared<T>(std::move(state));
        T& ref = *made;
        states_[std::type_index(typeid(T))] = std::move(made);
        return ref;
    }
    template <class T>
    void close() {
        states_.erase(std::type_index(typeid(T)));
    }
    // The state kept for the viewer's life, made at its first use; it stays at its address.
    template <class T>
    T& kept() {
        auto& held = kept_[std::type_index(typeid(T))];
        if (!held) held = std::make_shared<T>();
        return *static_cast<T*>(held.get());
    }

private:
    std::map<std::type_index, std::shared_ptr<void>> states_;
    std::map<std::type_index, std::shared_ptr<void>> kept_;
};

}  // namespace qrv::app::windows
