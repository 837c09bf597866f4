#pragma once

#include <QString>
#include <atomic>
#include <functional>

namespace montaro::host {

// What tests and the bench can see of, and do to, a host's players. A host made with one hands
// it to every player, decoder and mix it makes; the program makes none, and then nothing is
// counted or slowed. Every field may be read and written from any thread.
struct PlayerProbe {
    // Clip decoders not yet freed (a decoder's thread drops it once everything is freed), and
    // those of them following a running clock.
    std::atomic<int> decodersLive{0};
    std::atomic<int> decodersPlaying{0};
    // Decoded frames held back to make their pictures again at a new size.
    std::atomic<int> framesKept{0};
    // Every picture decoded takes at least this long, as on a slow machine.
    std::atomic<int> pictureCostMs{0};
    // Sound mix helpers started, and mix workers not yet ended (a worker drops its count once
    // everything it held is freed).
    std::atomic<int> soundHelperStarts{0};
    std::atomic<int> mixesLive{0};
    // Called on a worker thread before it opens a user's file, as a slow disk would hold it; it
    // may block until the test lets it go. Set it before the host makes its first player.
    std::function<void(const QString& path)> beforeOpen;
};

}  // namespace montaro::host
