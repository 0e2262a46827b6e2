/*
 * Builds the single table of low-level operations a FUSE session is started with, binding each op
 * function to its libfuse slot.
 */
#include "host/mount/ops/operations.hpp"

namespace ostrel::host {

const fuse_lowlevel_ops& operations() {
  // A static local, built on the first call, so every caller gets the same table and its
  // initialization is thread-safe.
  static const fuse_lowlevel_ops table = [] {
    // Value-initialized, so any slot not assigned below stays null.
    fuse_lowlevel_ops ops{};
    // clang-format off
    ops.init        = opInit;
    ops.lookup      = opLookup;
    ops.getattr     = opGetattr;
    ops.opendir     = opOpendir;
    ops.readdir     = opReaddir;
    ops.readdirplus = opReaddirplus;
    ops.releasedir  = opReleasedir;
    ops.open        = opOpen;
    ops.read        = opRead;
    ops.flush       = opFlush;
    ops.release     = opRelease;
    ops.getxattr    = opGetxattr;
    ops.listxattr   = opListxattr;
    ops.statfs      = opStatfs;
    ops.setattr     = opSetattr;
    ops.mknod       = opMknod;
    ops.mkdir       = opMkdir;
    ops.unlink      = opUnlink;
    ops.rmdir       = opRmdir;
    ops.symlink     = opSymlink;
    ops.rename      = opRename;
    ops.link        = opLink;
    ops.create      = opCreate;
    // write_buf hands over the kernel's buffer as a fuse_bufvec, which lets opWriteBuf splice it
    // into the file.
    ops.write_buf   = opWriteBuf;
    ops.setxattr    = opSetxattr;
    ops.removexattr = opRemovexattr;
    // clang-format on
    return ops;
  }();
  return table;
}

}  // namespace ostrel::host
