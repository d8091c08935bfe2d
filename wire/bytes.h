// Bounded view over captured bytes: every read of packet bytes goes through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// Reads outside the view return 0 instead of touching memory, so a decoder
// that forgot a length test still cannot read past the captured bytes. The
// bounds test is written as off > size || n > size - off: it cannot overflow,
// and no pointer is ever formed past the end.
struct byte_view {
    std::span<const std::uint8_t> b;

    byte_view() = default;
    byte_view(const std::uint8_t *p, std::size_t n) : b(p, p ? n : 0) {}
    explicit byte_view(std::span<const std::uint8_t> s) : b(s) {}

    [[nodiscard]] std::size_t size() const { return b.size(); }
    [[nodiscard]] bool has(std::size_t off, std::size_t n) const
    {
        return !(off > b.size() || n > b.size() - off);
    }
    // The bytes from off to the end; empty when off lies beyond them.
    [[nodiscard]] byte_view sub(std::size_t off) const
    {
        return off > b.size() ? byte_view{} : byte_view{b.subspan(off)};
    }
    [[nodiscard]] std::uint8_t u8(std::size_t off) const { return has(off, 1) ? b[off] : 0; }
    [[nodiscard]] std::uint16_t be16(std::size_t off) const
    {
        if (!has(off, 2))
            return 0;
        return static_cast<std::uint16_t>((b[off] << 8) | b[off + 1]);
    }
    [[nodiscard]] std::uint32_t be32(std::size_t off) const
    {
        if (!has(off, 4))
            return 0;
        return (std::uint32_t{b[off]} << 24) | (std::uint32_t{b[off + 1]} << 16) |
               (std::uint32_t{b[off + 2]} << 8) | std::uint32_t{b[off + 3]};
    }
};

// Big-endian stores into a caller's buffer of known size (the report builder).
inline void put_be16(std::uint8_t *out, std::uint16_t v)
{
    out[0] = static_cast<std::uint8_t>(v >> 8);
    out[1] = static_cast<std::uint8_t>(v);
}
inline void put_be32(std::uint8_t *out, std::uint32_t v)
{
    out[0] = static_cast<std::uint8_t>(v >> 24);
    out[1] = static_cast<std::uint8_t>(v >> 16);
    out[2] = static_cast<std::uint8_t>(v >> 8);
    out[3] = static_cast<std::uint8_t>(v);
}
