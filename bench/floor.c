/* The floors a checker of a tree is measured against: the least work that
 * finds every infected COM file. A getdents walk that takes each entry's
 * type from the directory read, stats only directories and COM files, opens
 * every COM file longer than 1701 bytes, reads the 7 bytes at its length
 * less 1674, and closes it.
 *
 *   floor [--threads N] TREE
 *
 * With --threads N, the walk hands the files to N threads that open and
 * read them. Prints the number of files that carry the signature there.
 */
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

static const char signature[] = "141$FLu";

struct job {
  int dir;
  char* name;
  off_t size;
};

static struct job* jobs;
static size_t job_count, job_capacity;
static size_t next_job;
static long found;
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;

static int is_com(const char* name) {
  const char* dot = strrchr(name, '.');
  return dot != NULL && strcasecmp(dot, ".com") == 0;
}

static int check(int dir, const char* name, off_t size) {
  char sample[7];
  int fd = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  ssize_t got = pread(fd, sample, sizeof sample, size - 1674);
  close(fd);
  return got == (ssize_t)sizeof sample && memcmp(sample, signature, sizeof sample) == 0;
}

static void add_job(int dir, const char* name, off_t size) {
  if (job_count == job_capacity) {
    job_capacity = job_capacity ? job_capacity * 2 : 1024;
    jobs = realloc(jobs, job_capacity * sizeof *jobs);
    if (jobs == NULL) abort();
  }
  jobs[job_count].dir = dir;
  jobs[job_count].name = strdup(name);
  jobs[job_count].size = size;
  ++job_count;
}

/* Walks the directory open as fd. With threads, the directory stays open
 * for them and its files become jobs. */
static void walk(int fd, int threaded) {
  int own = dup(fd);
  DIR* dir = fdopendir(own);
  if (dir == NULL) {
    close(own);
    return;
  }
  struct dirent* entry;
  while ((entry = readdir(dir)) != NULL) {
    const char* name = entry->d_name;
    if (name[0] == '.') continue;
    unsigned char type = entry->d_type;
    struct stat st;
    /* Where the directory read gives no type, only a look tells. */
    if (type == DT_UNKNOWN && fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0)
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    if (type == DT_DIR) {
      int sub = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) {
        walk(sub, threaded);
        if (!threaded) close(sub);
      }
    } else if (type == DT_REG && is_com(name) && fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
               S_ISREG(st.st_mode) && st.st_size > 1701) {
      if (threaded) {
        add_job(fd, name, st.st_size);
      } else {
        found += check(fd, name, st.st_size);
      }
    }
  }
  closedir(dir);
}

static void* reader(void* unused) {
  (void)unused;
  long mine = 0;
  for (;;) {
    pthread_mutex_lock(&lock);
    size_t at = next_job++;
    pthread_mutex_unlock(&lock);
    if (at >= job_count) break;
    mine += check(jobs[at].dir, jobs[at].name, jobs[at].size);
  }
  pthread_mutex_lock(&lock);
  found += mine;
  pthread_mutex_unlock(&lock);
  return NULL;
}

int main(int argc, char** argv) {
  int threads = 0;
  int arg = 1;
  if (arg + 1 < argc && strcmp(argv[arg], "--threads") == 0) {
    threads = atoi(argv[arg + 1]);
    arg += 2;
  }
  if (arg + 1 != argc) {
    fprintf(stderr, "usage: floor [--threads N] TREE\n");
    return 2;
  }
  /* The threaded walk keeps every directory open for its readers. */
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  int root = open(argv[arg], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) {
    perror(argv[arg]);
    return 2;
  }
  walk(root, threads > 0);
  if (threads > 0) {
    pthread_t* ids = calloc((size_t)threads, sizeof *ids);
    for (int i = 0; i < threads; ++i) pthread_create(&ids[i], NULL, reader, NULL);
    for (int i = 0; i < threads; ++i) pthread_join(ids[i], NULL);
    free(ids);
  }
  printf("%ld\n", found);
  return 0;
}
