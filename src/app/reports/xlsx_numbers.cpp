/*
 * Takes an .xlsx package apart as bytes and puts it together again with the number cells of its
 * worksheets in their shortest text. with_shortest_numbers finds the end record, walks the central
 * directory entry by entry, unpacks each sheet, passes its XML to shortest_cell_numbers and packs
 * it again if the text changed. The local entries and the new directory grow in two separate
 * strings, joined at the end, because one sheet that changes its length moves the offsets of what
 * follows. Whatever cannot be read ends in a std::runtime_error, and the input is left untouched.
 */
#include "app/reports/xlsx_numbers.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include <zlib.h>

namespace corvantis::reports::detail {

namespace {

constexpr std::uint32_t kLocalHeader = 0x04034b50;
constexpr std::uint32_t kCentralHeader = 0x02014b50;
constexpr std::uint32_t kEndOfCentral = 0x06054b50;

[[noreturn]] void bad(const char* what) { throw std::runtime_error(std::string("spreadsheet export: ") + what); }

// Reads a little-endian field of up to four bytes. The bounds check is made on every call, so a
// truncated package throws instead of being read past its end.
std::uint32_t get(const std::string& b, std::size_t at, int bytes) {
  if (at + static_cast<std::size_t>(bytes) > b.size()) bad("the package is cut short");
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

// Lowest byte first, the mirror of get(): 0x0102 in two bytes is written as 02 01.
void put(std::string& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Negative window bits ask zlib for a bare deflate stream, which is how a zip entry stores its
// data. The output has exactly the size the directory states, so one call must fill it to the last
// byte; a stream that ends earlier or wants more room is refused.
std::string inflate_raw(std::string_view data, std::size_t size) {
  std::string out(size, '\0');
  z_stream z{};
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) bad("cannot start inflating");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&z, Z_FINISH);
  const bool whole = rc == Z_STREAM_END && z.total_out == size;
  // Runs before the check throws, so zlib's state is freed on the failing path too.
  inflateEnd(&z);
  if (!whole) bad("a sheet of the package does not inflate");
  return out;
}

std::string deflate_raw(const std::string& data) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    bad("cannot start deflating");
  // deflateBound is the most these settings can produce, so a single Z_FINISH call is enough and
  // the string is cut to the written length afterwards.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) bad("cannot deflate a sheet");
  return out;
}

bool is_sheet(std::string_view name) {
  return name.starts_with("xl/worksheets/sheet") && name.ends_with(".xml");
}

}  // namespace

// Copies the XML in pieces: the text up to and including "<v>", then the value in its new form.
// Only the bare tag is found, so a value element with attributes passes through unchanged.
std::string shortest_cell_numbers(const std::string& xml) {
  std::string out;
  out.reserve(xml.size());
  std::size_t from = 0;
  while (true) {
    const std::size_t open = xml.find("<v>", from);
    if (open == std::string::npos) break;
    const std::size_t text = open + 3;
    const std::size_t close = xml.find("</v>", text);
    if (close == std::string::npos) break;
    out.append(xml, from, text - from);
    const char* first = xml.data() + text;
    const char* last = xml.data() + close;
    double v = 0.0;
    const auto parsed = std::from_chars(first, last, v);
    char buf[32];
    std::to_chars_result written{};
    // The whole text has to be a number. "#N/A" does not parse and "12abc" stops before its end,
    // so both are copied as they stand.
    if (parsed.ec == std::errc() && parsed.ptr == last &&
        (written = std::to_chars(buf, buf + sizeof buf, v)).ec == std::errc())
      out.append(buf, written.ptr);
    else
      out.append(first, last);
    // Goes on at the closing tag, not behind it, so that "</v>" is copied with the next piece.
    from = close;
  }
  out.append(xml, from, std::string::npos);
  return out;
}

std::string with_shortest_numbers(const std::string& zip) {
  // The end record: the last 22 bytes unless the package has a comment.
  if (zip.size() < 22) bad("the package is not a zip file");
  // Searches backwards for the end record. A zip comment has at most 0xFFFF bytes, so the search
  // gives up once it is further than that from the last possible place.
  std::size_t end = zip.size() - 22;
  while (get(zip, end, 4) != kEndOfCentral) {
    if (end == 0 || zip.size() - end > 22 + 0xFFFF) bad("the package is not a zip file");
    --end;
  }
  const std::uint32_t entries = get(zip, end + 10, 2);
  const std::uint32_t central_offset = get(zip, end + 16, 4);
  if (entries == 0xFFFF || central_offset == 0xFFFFFFFF) bad("a zip64 package is not supported");

  std::string body, central;
  std::size_t at = central_offset;
  for (std::uint32_t i = 0; i < entries; ++i) {
    if (get(zip, at, 4) != kCentralHeader) bad("the package's directory is damaged");
    const std::uint32_t method = get(zip, at + 10, 2);
    // CRC and sizes come from the directory, since a local header may hold zeros when a data
    // descriptor follows the data.
    std::uint32_t crc = get(zip, at + 16, 4);
    std::uint32_t packed = get(zip, at + 20, 4);
    std::uint32_t size = get(zip, at + 24, 4);
    const std::uint32_t name_len = get(zip, at + 28, 2), extra_len = get(zip, at + 30, 2),
                        comment_len = get(zip, at + 32, 2);
    const std::uint32_t local = get(zip, at + 42, 4);
    if (packed == 0xFFFFFFFF || size == 0xFFFFFFFF || local == 0xFFFFFFFF) bad("a zip64 package is not supported");
    const std::string name = zip.substr(at + 46, name_len);
    if (get(zip, local, 4) != kLocalHeader) bad("an entry of the package is damaged");
    // The local header has its own name and extra-field lengths, and the extra field may differ
    // from the directory's, so the start of the data is worked out from the local ones.
    const std::size_t data = local + 30 + get(zip, local + 26, 2) + get(zip, local + 28, 2);
    if (data + packed > zip.size()) bad("the package is cut short");
    std::string_view bytes(zip.data() + data, packed);

    std::string rewritten;
    if (is_sheet(name) && (method == Z_DEFLATED || method == 0)) {
      const std::string xml = method == 0 ? std::string(bytes) : inflate_raw(bytes, size);
      const std::string fixed = shortest_cell_numbers(xml);
      // An unchanged sheet keeps its packed bytes as they came. For a changed one the CRC and size
      // are those of the plain XML, while packed is the length actually stored.
      if (fixed != xml) {
        rewritten = method == 0 ? fixed : deflate_raw(fixed);
        // The view now points into `rewritten`, which is declared outside this block so that it
        // lives until the entry has been appended.
        bytes = rewritten;
        crc = static_cast<std::uint32_t>(
            crc32(0L, reinterpret_cast<const Bytef*>(fixed.data()), static_cast<uInt>(fixed.size())));
        size = static_cast<std::uint32_t>(fixed.size());
        packed = static_cast<std::uint32_t>(bytes.size());
      }
    }
    // What both headers hold from the flags on: the flags (sizes known, so
    // no data descriptor), method, time and date, CRC, sizes, the name's
    // length and no extra field.
    auto fields = [&](std::string& out) {
      put(out, get(zip, at + 8, 2) & ~0x0008u, 2);
      put(out, method, 2);
      put(out, get(zip, at + 12, 4), 4);
      put(out, crc, 4);
      put(out, packed, 4);
      put(out, size, 4);
      put(out, name_len, 2);
      put(out, 0, 2);
    };
    // Taken before any byte of the entry is appended; the directory entry below points back to it.
    const auto offset = static_cast<std::uint32_t>(body.size());
    put(body, kLocalHeader, 4);
    put(body, get(zip, at + 6, 2), 2);  // version needed
    fields(body);
    body += name;
    body.append(bytes);

    put(central, kCentralHeader, 4);
    central.append(zip, at + 4, 4);  // versions made by and needed
    fields(central);
    put(central, comment_len, 2);
    central.append(zip, at + 34, 8);  // disk, internal and external attributes
    put(central, offset, 4);
    central += name;
    // Skips the directory's extra field, in line with the zero length that fields() wrote for it.
    central.append(zip, at + 46 + name_len + extra_len, comment_len);
    at += 46 + name_len + extra_len + comment_len;
  }
  const auto directory_offset = static_cast<std::uint32_t>(body.size());
  body += central;
  put(body, kEndOfCentral, 4);
  put(body, 0, 4);  // this disk, the directory's disk
  put(body, entries, 2);
  put(body, entries, 2);
  put(body, static_cast<std::uint32_t>(central.size()), 4);
  put(body, directory_offset, 4);
  put(body, 0, 2);  // no comment
  return body;
}

}  // namespace corvantis::reports::detail
