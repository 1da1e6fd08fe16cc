// Playback's context, declared for the headers whose functions take it.
#pragma once

namespace qrv::app::play {

template <bool Const>
struct PlayingOf;
using Playing = PlayingOf<false>;
using PlayingView = PlayingOf<true>;

}  // namespace qrv::app::play
