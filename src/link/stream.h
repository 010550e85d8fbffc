// The open firmware image: a read-only byte stream over a copy taken when the file was
// chosen, so a file changed or removed during a transfer cannot mix two images.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace serialsr {

class binstream {
  public:
    // nullptr and a reason in plain words when the file cannot be read. fits, when given, is
    // asked first with the file's size: what it says (empty: the size fits) refuses the file
    // before it is read, so a huge file costs neither the time nor the memory to read it.
    static std::unique_ptr<binstream>
    open(const std::string& path, std::string& reason,
         const std::function<std::string(uint64_t size)>& fits = {});
    static std::unique_ptr<binstream> frombytes(std::vector<uint8_t> bytes);

    uint64_t length() const { return bytes_.size(); }
    uint64_t position() const { return pos_; }
    bool eof() const { return pos_ >= bytes_.size(); }
    uint8_t readbyte() { return eof() ? 0 : bytes_[pos_++]; }
    void rewind() { pos_ = 0; }
    const std::vector<uint8_t>& bytes() const { return bytes_; }

  private:
    std::vector<uint8_t> bytes_;
    uint64_t pos_ = 0;
};

} // namespace serialsr
