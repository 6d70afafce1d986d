// The table of layouts: one line for each format of image file, the raw
// image last, since it takes any file.
#include "platform/base/errors.h"
#include "platform/disks/chd.h"
#include "platform/disks/cqm.h"
#include "platform/disks/disk.h"
#include "platform/disks/imd.h"
#include "platform/disks/qcow2.h"
#include "platform/disks/raw.h"
#include "platform/disks/td0.h"
#include "platform/disks/unread.h"
#include "platform/disks/vdi.h"
#include "platform/disks/vhd.h"
#include "platform/disks/vhdx.h"
#include "platform/disks/vmdk.h"

namespace host::disks {

const std::vector<Layout>& Layouts() {
  static const std::vector<Layout> layouts = {
      VhdLayout(),
      Qcow2Layout(),
      VmdkLayout(),
      VdiLayout(),
      VhdxLayout(),
      ImdLayout(),
      Td0Layout(),
      CqmLayout(),
      ChdLayout(),
      // Known by their marks, not read.
      QedLayout(),
      ParallelsLayout(),
      HfeLayout(),
      ScpLayout(),
      RawLayout(),
  };
  return layouts;
}

const Layout& LayoutOf(ImageFile& image) {
  for (const Layout& layout : Layouts()) {
    if (layout.Recognise(image)) return layout;
  }
  return RawLayout();
}

std::unique_ptr<Disk> OpenDisk(std::shared_ptr<ImageFile> image, const OpenBeside& beside) {
  return LayoutOf(*image).Open(std::move(image), beside);
}

}  // namespace host::disks
