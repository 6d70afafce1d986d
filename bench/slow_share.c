/* Serves a directory tree read-only through FUSE, with a fixed delay before
 * every answer, as a network share on a slow link would give it:
 *
 *   slow_share TREE MOUNTPOINT MILLISECONDS
 *
 * Up to 12 requests are served at once, each on a thread of its own, so a
 * client that asks several questions at a time waits for the link once for
 * all of them. Nothing is cached by the kernel: every look, listing and read is a
 * request. Directory listings carry each entry's type, as network file
 * systems' do. Runs in the foreground until the mount point is unmounted.
 */
#define FUSE_USE_VERSION 312
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static int root = -1;
static struct timespec delay;

static void wait_for_the_link(void) {
  struct timespec left = delay;
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

/* The path below the tree, relative to its root descriptor. */
static const char* below(const char* path) {
  while (*path == '/') ++path;
  return *path ? path : ".";
}

static void* share_init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
  (void)conn;
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  cfg->direct_io = 1;
  cfg->kernel_cache = 0;
  cfg->use_ino = 1;
  return NULL;
}

static int share_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
  wait_for_the_link();
  int done =
      fi != NULL ? fstat((int)fi->fh, st) : fstatat(root, below(path), st, AT_SYMLINK_NOFOLLOW);
  return done == 0 ? 0 : -errno;
}

static int share_access(const char* path, int mask) {
  wait_for_the_link();
  return faccessat(root, below(path), mask, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

static int share_opendir(const char* path, struct fuse_file_info* fi) {
  wait_for_the_link();
  int fd = openat(root, below(path), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -errno;
  fi->fh = (uint64_t)fd;
  return 0;
}

static int share_readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t offset,
                         struct fuse_file_info* fi, enum fuse_readdir_flags flags) {
  (void)path;
  (void)offset;
  (void)flags;
  wait_for_the_link();
  int fd = openat((int)fi->fh, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  DIR* dir = fdopendir(fd);
  if (dir == NULL) {
    close(fd);
    return -errno;
  }
  struct dirent* entry;
  while ((entry = readdir(dir)) != NULL) {
    struct stat st;
    memset(&st, 0, sizeof st);
    st.st_ino = entry->d_ino;
    st.st_mode = (mode_t)DTTOIF(entry->d_type);
    if (fill(buffer, entry->d_name, &st, 0, 0) != 0) break;
  }
  closedir(dir);
  return 0;
}

static int share_releasedir(const char* path, struct fuse_file_info* fi) {
  (void)path;
  close((int)fi->fh);
  return 0;
}

static int share_open(const char* path, struct fuse_file_info* fi) {
  wait_for_the_link();
  if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
  int fd = openat(root, below(path), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -errno;
  fi->fh = (uint64_t)fd;
  return 0;
}

static int share_read(const char* path, char* bytes, size_t size, off_t offset,
                      struct fuse_file_info* fi) {
  (void)path;
  wait_for_the_link();
  ssize_t got = pread((int)fi->fh, bytes, size, offset);
  return got >= 0 ? (int)got : -errno;
}

static int share_release(const char* path, struct fuse_file_info* fi) {
  (void)path;
  wait_for_the_link();
  close((int)fi->fh);
  return 0;
}

static const struct fuse_operations operations = {
    .init = share_init,
    .getattr = share_getattr,
    .access = share_access,
    .opendir = share_opendir,
    .readdir = share_readdir,
    .releasedir = share_releasedir,
    .open = share_open,
    .read = share_read,
    .release = share_release,
};

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: slow_share TREE MOUNTPOINT MILLISECONDS\n");
    return 2;
  }
  root = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) {
    perror(argv[1]);
    return 2;
  }
  double milliseconds = atof(argv[3]);
  delay.tv_sec = (time_t)(milliseconds / 1000);
  delay.tv_nsec = (long)((milliseconds - (double)delay.tv_sec * 1000) * 1e6);
  /* The loop is set up here rather than by fuse_main, which in libfuse 3.14
   * takes no count of threads and starts one for every request waiting; past
   * a dozen, the mount's own request queue in the kernel, not the link, is
   * what the clients wait for. */
  char* words[] = {argv[0], "-o", "ro,allow_other", NULL};
  struct fuse_args args = FUSE_ARGS_INIT(3, words);
  struct fuse* share = fuse_new(&args, &operations, sizeof operations, NULL);
  if (share == NULL) return 2;
  if (fuse_mount(share, argv[2]) != 0) {
    fuse_destroy(share);
    return 2;
  }
  fuse_set_signal_handlers(fuse_get_session(share));
  struct fuse_loop_config* loop = fuse_loop_cfg_create();
  fuse_loop_cfg_set_max_threads(loop, 12);
  int status = fuse_loop_mt(share, loop);
  fuse_loop_cfg_destroy(loop);
  fuse_remove_signal_handlers(fuse_get_session(share));
  fuse_unmount(share);
  fuse_destroy(share);
  return status == 0 ? 0 : 1;
}
