/* The floor a checker of ZIP archives is measured against: the least work
 * that touches every byte of every COM member. For each *.ZIP file below
 * TREE: map it, find the end of its central directory, walk the directory,
 * and for each member named *.COM read its local header, inflate its data
 * (or take it stored), and compare the CRC-32 of the result with the
 * directory's, so that no member's bytes can be skipped. Nothing else is
 * checked and nothing is written.
 *
 *   archive_floor [--threads N] TREE
 *
 * With --threads N, N threads take the archives one by one. Prints the COM
 * members read, those that carry the signature, and any that could not be
 * read (a damaged archive, an unknown method, a CRC that differs).
 */
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

static const char signature[] = "141$FLu";

static char** paths;
static size_t path_count, path_capacity;
static size_t next_path;
static long members, found, failed;
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;

static unsigned read16(const unsigned char* p) {
  return p[0] | (unsigned)p[1] << 8;
}
static uint32_t read32(const unsigned char* p) {
  return p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static int ends_with(const char* name, size_t length, const char* tail) {
  size_t n = strlen(tail);
  return length >= n && strncasecmp(name + length - n, tail, n) == 0;
}

static void add_path(const char* path) {
  if (path_count == path_capacity) {
    path_capacity = path_capacity ? path_capacity * 2 : 256;
    paths = realloc(paths, path_capacity * sizeof *paths);
    if (paths == NULL) abort();
  }
  paths[path_count++] = strdup(path);
}

static void walk(const char* dir_path) {
  DIR* dir = opendir(dir_path);
  if (dir == NULL) return;
  struct dirent* entry;
  while ((entry = readdir(dir)) != NULL) {
    if (entry->d_name[0] == '.') continue;
    size_t length = strlen(dir_path) + strlen(entry->d_name) + 2;
    char* path = malloc(length);
    if (path == NULL) abort();
    snprintf(path, length, "%s/%s", dir_path, entry->d_name);
    struct stat st;
    if (lstat(path, &st) == 0) {
      if (S_ISDIR(st.st_mode)) {
        walk(path);
      } else if (S_ISREG(st.st_mode) && ends_with(entry->d_name, strlen(entry->d_name), ".zip")) {
        add_path(path);
      }
    }
    free(path);
  }
  closedir(dir);
}

/* Inflates (or copies) one member into out; 0 when its bytes and CRC-32 are right. */
static int unpack(const unsigned char* data, size_t packed, unsigned method, unsigned char* out,
                  size_t size, uint32_t crc) {
  if (method == 0) {
    if (packed != size) return -1;
    memcpy(out, data, size);
  } else if (method == 8) {
    z_stream z;
    memset(&z, 0, sizeof z);
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return -1;
    z.next_in = (unsigned char*)data;
    z.avail_in = (uInt)packed;
    z.next_out = out;
    z.avail_out = (uInt)size;
    int status = inflate(&z, Z_FINISH);
    size_t made = z.total_out;
    inflateEnd(&z);
    if (status != Z_STREAM_END || made != size) return -1;
  } else {
    return -1;
  }
  return crc32(0L, out, (uInt)size) == crc ? 0 : -1;
}

static void check(const char* path, long* read, long* infected, long* bad) {
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    ++*bad;
    return;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size < 22) {
    close(fd);
    ++*bad;
    return;
  }
  size_t length = (size_t)st.st_size;
  const unsigned char* file = mmap(NULL, length, PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (file == MAP_FAILED) {
    ++*bad;
    return;
  }
  /* The end record, found from the end, past a comment of up to 65,535 bytes. */
  size_t end = length - 22, lowest = length > 22 + 65535 ? length - 22 - 65535 : 0;
  while (end > lowest && read32(file + end) != 0x06054b50) --end;
  if (read32(file + end) != 0x06054b50) {
    ++*bad;
    munmap((void*)file, length);
    return;
  }
  size_t entries = read16(file + end + 10), at = read32(file + end + 16);
  unsigned char* out = NULL;
  size_t out_capacity = 0;
  for (size_t i = 0; i < entries; ++i) {
    if (at + 46 > length || read32(file + at) != 0x02014b50) {
      ++*bad;
      break;
    }
    const unsigned char* entry = file + at;
    unsigned method = read16(entry + 10), name_length = read16(entry + 28);
    uint32_t crc = read32(entry + 16);
    size_t packed = read32(entry + 20), size = read32(entry + 24), local = read32(entry + 42);
    const char* name = (const char*)entry + 46;
    at += 46 + name_length + read16(entry + 30) + read16(entry + 32);
    if (at > length || !ends_with(name, name_length, ".com")) continue;
    if (local + 30 > length || read32(file + local) != 0x04034b50) {
      ++*bad;
      continue;
    }
    size_t data = local + 30 + read16(file + local + 26) + read16(file + local + 28);
    if (data > length || packed > length - data) {
      ++*bad;
      continue;
    }
    if (size > out_capacity) {
      free(out);
      out_capacity = size;
      out = malloc(out_capacity ? out_capacity : 1);
      if (out == NULL) abort();
    }
    ++*read;
    if (unpack(file + data, packed, method, out, size, crc) != 0) {
      ++*bad;
      continue;
    }
    *infected += size > 1701 && memcmp(out + size - 1674, signature, 7) == 0;
  }
  free(out);
  munmap((void*)file, length);
}

static void* reader(void* unused) {
  (void)unused;
  long read = 0, infected = 0, bad = 0;
  for (;;) {
    pthread_mutex_lock(&lock);
    size_t at = next_path++;
    pthread_mutex_unlock(&lock);
    if (at >= path_count) break;
    check(paths[at], &read, &infected, &bad);
  }
  pthread_mutex_lock(&lock);
  members += read;
  found += infected;
  failed += bad;
  pthread_mutex_unlock(&lock);
  return NULL;
}

int main(int argc, char** argv) {
  int threads = 1;
  int arg = 1;
  if (arg + 1 < argc && strcmp(argv[arg], "--threads") == 0) {
    threads = atoi(argv[arg + 1]);
    arg += 2;
  }
  if (arg + 1 != argc || threads < 1) {
    fprintf(stderr, "usage: archive_floor [--threads N] TREE\n");
    return 2;
  }
  walk(argv[arg]);
  if (threads == 1) {
    reader(NULL);
  } else {
    pthread_t* ids = calloc((size_t)threads, sizeof *ids);
    if (ids == NULL) abort();
    for (int i = 0; i < threads; ++i) pthread_create(&ids[i], NULL, reader, NULL);
    for (int i = 0; i < threads; ++i) pthread_join(ids[i], NULL);
    free(ids);
  }
  printf("%ld COM members read, %ld infected, %ld unreadable\n", members, found, failed);
  return failed == 0 ? 0 : 1;
}
