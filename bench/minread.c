/* The least a capture can do: read a list of paths (separated by CR, LF or
 * CR LF, as the tool's lists are) and, for each path, make one getxattr of
 * security.NTACL and write one line to the output file: the path, a tab, and
 * the value in hex ("-" and the error number when the path has no value).
 * Output goes through a buffer of its own; nothing is sorted or converted.
 *
 *   minread <list> <outfile>
 *
 * Exit status: 0, or 1 when the list cannot be read or the output written.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

enum { OUT_SIZE = 1 << 20, VALUE_SIZE = 65536 };

static char out[OUT_SIZE];
static size_t outLength;
static int outFd = -1;

static int Flush(void) {
    size_t done = 0;
    while (done < outLength) {
        ssize_t n = write(outFd, out + done, outLength - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        done += (size_t)n;
    }
    outLength = 0;
    return 0;
}

static int Put(const char* bytes, size_t length) {
    if (outLength + length > OUT_SIZE && Flush() != 0)
        return -1;
    if (length > OUT_SIZE)
        return -1;
    memcpy(out + outLength, bytes, length);
    outLength += length;
    return 0;
}

static int PutEntry(const char* path, size_t pathLength, const unsigned char* value,
                    ssize_t valueLength, int error) {
    static const char hex[] = "0123456789abcdef";
    char line[2 * VALUE_SIZE + 32];
    size_t at = 0;
    if (Put(path, pathLength) != 0)
        return -1;
    line[at++] = '\t';
    if (valueLength < 0) {
        at += (size_t)snprintf(line + at, sizeof line - at, "- %d", error);
    } else {
        for (ssize_t i = 0; i < valueLength; ++i) {
            line[at++] = hex[value[i] >> 4];
            line[at++] = hex[value[i] & 15];
        }
    }
    line[at++] = '\n';
    return Put(line, at);
}

static char* ReadAll(const char* name, size_t* length) {
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return NULL;
    struct stat st;
    char* data = NULL;
    if (fstat(fd, &st) == 0 && (data = malloc((size_t)st.st_size + 1)) != NULL) {
        size_t done = 0;
        while (done < (size_t)st.st_size) {
            ssize_t n = read(fd, data + done, (size_t)st.st_size - done);
            if (n <= 0) {
                if (n < 0 && errno == EINTR)
                    continue;
                break;
            }
            done += (size_t)n;
        }
        *length = done;
        data[done] = '\0';
    }
    close(fd);
    return data;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: minread <list> <outfile>\n");
        return 1;
    }
    size_t length = 0;
    char* list = ReadAll(argv[1], &length);
    if (list == NULL) {
        perror(argv[1]);
        return 1;
    }
    outFd = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (outFd < 0) {
        perror(argv[2]);
        free(list);
        return 1;
    }
    static unsigned char value[VALUE_SIZE];
    int status = 0;
    size_t start = 0;
    for (size_t i = 0; i <= length && status == 0; ++i) {
        if (i < length && list[i] != '\r' && list[i] != '\n')
            continue;
        if (i > start) {
            list[i] = '\0';
            ssize_t n = getxattr(list + start, "security.NTACL", value, sizeof value);
            if (PutEntry(list + start, i - start, value, n, n < 0 ? errno : 0) != 0)
                status = 1;
        }
        start = i + 1;
    }
    if (status == 0 && Flush() != 0)
        status = 1;
    if (close(outFd) != 0)
        status = 1;
    if (status != 0)
        perror(argv[2]);
    free(list);
    return status;
}
