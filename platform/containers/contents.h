// What a file holds, told by its name and, for every file but a program,
// by its contents: the marks and header checks of each archive format, of
// CD and disk images and of the containers recognised but not opened.
// Part of the platform's insides.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/archives/archive_format.h"
#include "platform/drive/drive.h"

namespace host {

// What a file may hold, by its name; its contents tell whether it does.
// Unopened: a container that is recognised but not opened (container_formats.h).
enum class ContainerKind { Nothing, Archive, Image, Unopened };

// The name's extension, upper-cased, of any length; empty if it has none.
std::string ExtensionOf(const std::string& name);

// What a file named name may hold, by its extension. Asked of every file of
// every listing: the extension is folded on the stack, nothing is allocated.
ContainerKind KindByName(const std::string& name);

// Whether a file of that extension (upper case) is told by its contents
// too, when its name says nothing or what it says is not so: every file
// but a program, which is checked as the program it is (a quarantined
// one among them).
bool ToldByContents(std::string_view extension);

// A file whose first and last bytes are read once each, when it is made,
// and served from memory; any other read goes to the file. Telling what a
// file of any name holds reads little beyond them.
class HeadAndTail : public File {
 public:
  static constexpr std::size_t Head = 4096, Tail = 1024;
  explicit HeadAndTail(File& file);
  bool StampOf(Stamp& stamp) override { return file_.StampOf(stamp); }
  std::int64_t Length() override { return length_; }
  int Read(std::int64_t position, void* bytes, unsigned count) override;
  int Write(std::int64_t position, const void* bytes, unsigned count) override {
    return file_.Write(position, bytes, count);
  }
  bool Flush() override { return file_.Flush(); }
  bool Resize(std::uint32_t length) override { return file_.Resize(length); }
  bool Close() override { return true; }
  // The bytes read at the start and at the end.
  const std::vector<std::uint8_t>& HeadBytes() const { return head_; }
  const std::vector<std::uint8_t>& TailBytes() const { return tail_; }

 private:
  File& file_;
  std::int64_t length_;
  std::vector<std::uint8_t> head_, tail_;
  std::uint64_t tailAt_ = 0;
};

// What the file holds: first what its name says it may (an archive goes
// with the format that recognised it, a container that is not opened with
// what it is), then, where that is not so and the name is not a program's,
// whatever its contents show, by every format's marks and header checks.
// starts, where given, are those of the volumes that file joins.
ContainerKind KindByContents(File& file, const std::string& name, std::string& unopened,
                             const archives::Format*& format,
                             const std::vector<std::uint64_t>* starts = nullptr);

}  // namespace host
