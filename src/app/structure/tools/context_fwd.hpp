// The structure editor's context, declared for the headers whose functions take it.
#pragma once

namespace qrv::app::editor {

template <bool Const>
struct EditingOf;
using Editing = EditingOf<false>;
using EditingView = EditingOf<true>;

}  // namespace qrv::app::editor
