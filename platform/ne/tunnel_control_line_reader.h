#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kavri {

// What one client of the control socket has sent, cut into lines as it
// comes: each byte is searched for a line break once, however the client
// splits its writes and however many turns its lines take to handle. Used
// by the socket's loop alone (no lock).
class TunnelControlLineReader {
public:
    // What one read gave.
    void append(std::string_view bytes);
    // The client shut its sending side: what is held is all that comes.
    void end() { ended_ = true; }
    bool ended() const { return ended_; }

    // Whether a whole line waits.
    bool hasLine() const { return lineEnd_ != std::string::npos; }
    // The next whole line, without its line break; none when no whole line
    // waits. The view holds until the reader changes.
    std::optional<std::string_view> next();
    // What is held when no whole line waits: a line still coming, or, once
    // the client ended, its last one without a line break. Empty while a
    // whole line waits.
    std::string_view unfinished() const;

    // Bytes held: the lines not taken yet and the unfinished one.
    std::size_t size() const { return buffer_.size() - start_; }
    bool empty() const { return size() == 0; }

    // Lets go of the lines taken (once a turn); the room of an emptied
    // buffer beyond `keptCapacity` is given back.
    void compact(std::size_t keptCapacity);
    // Drops every byte held, and its room.
    void clear();

private:
    std::string buffer_;
    std::size_t start_ = 0;                    // buffer_[0, start_) was taken
    std::size_t lineEnd_ = std::string::npos;  // the first line break at or after start_; none when npos
    bool ended_ = false;
};

}  // namespace kavri
