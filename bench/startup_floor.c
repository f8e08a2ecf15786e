/* The least any agent start-up must do on an existing database: open it with the agent's
 * connection settings, read its version mark, bind a loopback port and print one line.
 *
 *   startup_floor <path of a database file>
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: startup_floor <database>\n");
    return 2;
  }
  sqlite3* db = NULL;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE, NULL) != SQLITE_OK) return 1;
  if (sqlite3_exec(db,
                   "PRAGMA foreign_keys=ON; PRAGMA busy_timeout=5000; PRAGMA synchronous=FULL; "
                   "PRAGMA journal_mode=WAL; PRAGMA user_version",
                   NULL, NULL, NULL) != SQLITE_OK) {
    return 1;
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, (struct sockaddr*)&a, sizeof a) != 0 || listen(fd, 16) != 0) return 1;
  socklen_t len = sizeof a;
  getsockname(fd, (struct sockaddr*)&a, &len);
  printf("{\"event\":\"ready\",\"port\":%d}\n", ntohs(a.sin_port));
  fflush(stdout);
  close(fd);
  sqlite3_close(db);
  return 0;
}
