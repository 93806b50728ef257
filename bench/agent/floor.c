/* The floor of the whole-agent cost comparison (bench/agent/compare): the least a
 * poller can do. It connects to Redis with hiredis, sends INFO once a second on
 * the whole second, and sends one datagram per poll (the first bytes of the
 * reply) to a local UDP port. A lost connection is dialled again on the next
 * second.
 *
 *   qm-floor-poller <redis-host> <redis-port> <udp-port>
 *
 * Built as C++ with QM_FLOOR_WITH_AGENT_LIBS (qm-floor-libs), it also links the
 * HTTP and TLS libraries the agent must load (libcurl, OpenSSL, the C++ runtime)
 * and initialises them as the agent does at start-up: the memory floor of those
 * libraries alone, with the floor's own CPU.
 */
#include <arpa/inet.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#ifdef QM_FLOOR_WITH_AGENT_LIBS
#include <curl/curl.h>
#endif

enum { kDatagramBytes = 512 };

static int OpenSender(int port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  struct sockaddr_in to = {.sin_family = AF_INET, .sin_port = htons((unsigned short)port)};
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (struct sockaddr*)&to, sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: qm-floor-poller <redis-host> <redis-port> <udp-port>\n");
    return 2;
  }
#ifdef QM_FLOOR_WITH_AGENT_LIBS
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return 1;
#endif
  const char* host = argv[1];
  const int port = atoi(argv[2]);
  const int sender = OpenSender(atoi(argv[3]));
  if (sender < 0) {
    perror("qm-floor-poller: udp");
    return 1;
  }
  const struct timeval timeout = {.tv_sec = 1};
  redisContext* redis = NULL;
  struct timespec next;
  clock_gettime(CLOCK_REALTIME, &next);
  next.tv_nsec = 0;
  for (;;) {
    next.tv_sec += 1;
    while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &next, NULL) != 0) {
    }
    if (redis == NULL || redis->err) {
      if (redis) redisFree(redis);
      redis = redisConnectWithTimeout(host, port, timeout);
      if (redis == NULL || redis->err) continue;
      redisSetTimeout(redis, timeout);
    }
    redisReply* reply = (redisReply*)redisCommand(redis, "INFO");
    if (reply == NULL) continue;
    if (reply->type == REDIS_REPLY_STRING) {
      size_t n = reply->len < kDatagramBytes ? reply->len : kDatagramBytes;
      (void)send(sender, reply->str, n, 0);
    }
    freeReplyObject(reply);
  }
}
