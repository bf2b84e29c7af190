/*
 * Cuts an outgoing payload into framed packets, and rebuilds incoming packets from a buffer that
 * feed fills and next drains through the read position at_.
 */
#include "providers/database/mssql/tds/tds_packet.hpp"

#include "providers/database/mssql/tds/tds_bytes.hpp"

namespace qv::ms::tds {

std::string frame_message(PacketType type, std::string_view payload, std::size_t packet_size,
                          std::uint8_t& packet_id) {
  const std::size_t body = (packet_size < kMinPacketSize ? kMinPacketSize : packet_size) - kHeaderSize;
  std::string out;
  out.reserve(payload.size() + (payload.size() / body + 1) * kHeaderSize);
  std::size_t at = 0;
  // Runs at least once, so an empty payload still yields one packet marked as last.
  do {
    const std::size_t n = payload.size() - at < body ? payload.size() - at : body;
    const bool last = at + n >= payload.size();
    put_u8(out, static_cast<std::uint8_t>(type));
    put_u8(out, last ? kStatusEom : 0);
    put_be16(out, static_cast<std::uint16_t>(n + kHeaderSize));
    put_be16(out, 0);
    // The caller's counter goes up before use and wraps from 255 to 0.
    put_u8(out, ++packet_id);
    put_u8(out, 0);
    out.append(payload.substr(at, n));
    at += n;
  } while (at < payload.size());
  return out;
}

std::optional<Packet> PacketReader::next() {
  if (buffer_.size() - at_ < kHeaderSize) return std::nullopt;
  const auto* h = reinterpret_cast<const unsigned char*>(buffer_.data() + at_);
  const std::size_t len = (static_cast<std::size_t>(h[2]) << 8) | h[3];
  if (len < kHeaderSize || len > kMaxPacketSize + 1) throw ProtocolError("the server sent a TDS packet of an impossible length");
  // Nothing is consumed before the whole packet is here, so a later call reads the header again.
  if (buffer_.size() - at_ < len) return std::nullopt;
  Packet p;
  p.type = h[0];
  p.eom = (h[1] & kStatusEom) != 0;
  p.payload.assign(buffer_, at_ + kHeaderSize, len - kHeaderSize);
  at_ += len;
  if (at_ == buffer_.size()) {
    buffer_.clear();
    at_ = 0;
  } else if (at_ > 65536) {
    // Erasing moves the unread bytes, so it waits until more than 64 KiB has been read.
    buffer_.erase(0, at_);
    at_ = 0;
  }
  return p;
}

}  // namespace qv::ms::tds
