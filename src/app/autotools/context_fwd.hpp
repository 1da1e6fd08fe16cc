// The structure auto tools' context, declared for the headers whose functions take it.
#pragma once

namespace qrv::app::auto_tools {

template <bool Const>
struct ToolingOf;
using Tooling = ToolingOf<false>;
using ToolingView = ToolingOf<true>;

}  // namespace qrv::app::auto_tools
