/*
 * Keeps one client's incoming bytes in a buffer and hands out whole lines as views into it. start_
 * marks how much has been taken, and lineEnd_ caches the next line break, so each byte is searched
 * only once. compact drops the taken part.
 */
#include "platform/ne/tunnel_control_line_reader.h"

namespace kavri {

void TunnelControlLineReader::append(std::string_view bytes) {
    const std::size_t from = buffer_.size();
    buffer_.append(bytes);
    // With a line waiting, the new bytes are searched once it is taken.
    if (!hasLine()) lineEnd_ = buffer_.find('\n', from);
}

std::optional<std::string_view> TunnelControlLineReader::next() {
    if (!hasLine()) return std::nullopt;
    const std::string_view line(buffer_.data() + start_, lineEnd_ - start_);
    start_ = lineEnd_ + 1;
    // The search starts after the line just taken, so bytes already passed over are never searched
    // again.
    lineEnd_ = buffer_.find('\n', start_);
    return line;
}

std::string_view TunnelControlLineReader::unfinished() const {
    return hasLine() ? std::string_view() : std::string_view(buffer_).substr(start_);
}

void TunnelControlLineReader::compact(std::size_t keptCapacity) {
    buffer_.erase(0, start_);
    // The cached break shifts with the erased prefix: with start_ 10 and lineEnd_ 14, lineEnd_
    // becomes 4.
    if (hasLine()) lineEnd_ -= start_;
    start_ = 0;
    if (buffer_.empty() && buffer_.capacity() > keptCapacity) std::string().swap(buffer_);
}

void TunnelControlLineReader::clear() {
    std::string().swap(buffer_);
    start_ = 0;
    lineEnd_ = std::string::npos;
}

}  // namespace kavri
