#pragma once
// TDS packets: the 8-byte header (type, status, big-endian length, SPID, packet id, window), a
// message cut into packets of the negotiated size, and the packets of the peer taken apart from
// whatever bytes have arrived. Pure; a PacketReader is used by one thread.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::ms::tds {

enum class PacketType : std::uint8_t {
  SqlBatch = 0x01,
  Rpc = 0x03,
  Reply = 0x04,
  Attention = 0x06,
  Login7 = 0x10,
  Prelogin = 0x12,
};

inline constexpr std::uint8_t kStatusEom = 0x01;
inline constexpr std::size_t kHeaderSize = 8;
// The packet sizes a server may set (ENVCHANGE) and the size before it does.
inline constexpr std::size_t kMinPacketSize = 512;
inline constexpr std::size_t kMaxPacketSize = 32767;
inline constexpr std::size_t kInitialPacketSize = 4096;

// The message as packets of at most packet_size bytes, the last with end-of-message; the packet
// ids count on from `packet_id`.
std::string frame_message(PacketType type, std::string_view payload, std::size_t packet_size,
                          std::uint8_t& packet_id);

struct Packet {
  std::uint8_t type = 0;
  bool eom = false;
  std::string payload;
};

class PacketReader {
 public:
  // Bytes as they arrived; a length outside the header size and kMaxPacketSize is refused
  // (ProtocolError) by next().
  void feed(std::string_view bytes) { buffer_.append(bytes.data(), bytes.size()); }
  // The next whole packet, or none until more bytes arrive.
  std::optional<Packet> next();
  std::size_t buffered() const { return buffer_.size() - at_; }

 private:
  std::string buffer_;
  std::size_t at_ = 0;
};

}  // namespace qv::ms::tds
