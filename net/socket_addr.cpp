// Address texts to sockets and IPv4 socket addresses.
#include "net/socket_addr.h"

#include "runtime/cutils.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

static const char *family_name(int family)
{
    switch (family) {
    case AF_UNIX: return "unix";
    case AF_INET: return "ipv4";
    case AF_INET6: return "ipv6";
    default: return "????";
    }
}

// Splits "[v6]:port", "digits.dots:port", "name:port" (and ":port" when
// port_only_ok); returns the length parsed or -1 after the message.
static int parse_host_port(const char *fn, const char *str, int port_only_ok, char *addr,
                           char *port, int *family)
{
    int pos = 0;
    addr[0] = port[0] = 0;
    if (port_only_ok && str[0] == ':') {
        if (sscanf(str, ":%32[^,]%n", port, &pos) != 1) {
            fprintf(stderr, "%s: portonly parse error (%s)\n", fn, str);
            return -1;
        }
    } else if (str[0] == '[') {
        if (sscanf(str, "[%64[^]]]:%32[^,]%n", addr, port, &pos) != 2) {
            fprintf(stderr, "%s: ipv6 parse error (%s)\n", fn, str);
            return -1;
        }
        *family = AF_INET6;
    } else if (isdigit((unsigned char)str[0])) {
        if (sscanf(str, "%64[0-9.]:%32[^,]%n", addr, port, &pos) != 2) {
            fprintf(stderr, "%s: ipv4 parse error (%s)\n", fn, str);
            return -1;
        }
        *family = AF_INET;
    } else {
        if (sscanf(str, "%64[^:]:%32[^,]%n", addr, port, &pos) != 2) {
            fprintf(stderr, "%s: hostname parse error (%s)\n", fn, str);
            return -1;
        }
    }
    return pos;
}

// A port number text: digits only, within lo..hi. False for anything else,
// so a sign, junk or a value that would wrap in 16 bits never becomes some
// other port.
static bool port_text_value(const char *text, long lo, long hi, long *value)
{
    if (!isdigit((unsigned char)text[0]))
        return false;
    char *end;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (*end || errno || v < lo || v > hi)
        return false;
    *value = v;
    return true;
}

// The port of host_port_to_sockaddr: strtol in any base, text after the
// number allowed, but the value must be a port (a sign or a wide value
// would otherwise be cut to some other 16-bit port).
static bool port_prefix_value(const char *text, long lo, long hi, long *value)
{
    char *end;
    errno = 0;
    long v = strtol(text, &end, 0);
    if (end == text || errno || v < lo || v > hi)
        return false;
    *value = v;
    return true;
}

static void apply_family_options(const char *opts, int *family)
{
    if (strstr(opts, ",ipv4"))
        *family = AF_INET;
    if (strstr(opts, ",ipv6"))
        *family = AF_INET6;
}

static void set_port(struct sockaddr *sa, int port)
{
    if (sa->sa_family == AF_INET)
        ((struct sockaddr_in *)sa)->sin_port = htons(port);
    else if (sa->sa_family == AF_INET6)
        ((struct sockaddr_in6 *)sa)->sin6_port = htons(port);
}

static int get_port(const struct sockaddr *sa)
{
    if (sa->sa_family == AF_INET)
        return ntohs(((const struct sockaddr_in *)sa)->sin_port);
    if (sa->sa_family == AF_INET6)
        return ntohs(((const struct sockaddr_in6 *)sa)->sin6_port);
    return 0;
}

int inet_listen(const char *str, char *out, int out_size, int socktype, int port_offset)
{
    static const char fn[] = "inet_listen";
    char addr[65], port[33];
    int family = AF_UNSPEC;
    int pos = parse_host_port(fn, str, 1, addr, port, &family);
    if (pos < 0)
        return -1;
    const char *opts = str + pos;
    // Port 0 lets the host choose. With an offset (VNC displays) the text is
    // a display number and the sum must still be a port.
    long port_value = 0, to = 0, highest = 65535 - port_offset;
    bool numeric = port_offset || isdigit((unsigned char)port[0]) || port[0] == '-' || port[0] == '+';
    if (numeric && !port_text_value(port, 0, highest, &port_value)) {
        fprintf(stderr, "%s: invalid port '%s' in '%s' (a number from 0 to %ld)\n", fn, port, str,
                highest);
        return -1;
    }
    if (const char *t = strstr(opts, ",to=")) {
        char last[33];
        snprintf(last, sizeof(last), "%.*s", (int)strcspn(t + 4, ","), t + 4);
        if (!port_text_value(last, port_value, highest, &to)) {
            fprintf(stderr, "%s: invalid port range end '%s' in '%s' (a number from %ld to %ld)\n",
                    fn, last, str, port_value, highest);
            return -1;
        }
    }
    apply_family_options(opts, &family);
    if (port_offset)
        snprintf(port, sizeof(port), "%ld", port_value + port_offset);

    struct addrinfo hints = {};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = family;
    hints.ai_socktype = socktype;
    struct addrinfo *res;
    int rc = getaddrinfo(addr[0] ? addr : nullptr, port, &hints, &res);
    if (rc != 0) {
        fprintf(stderr, "%s: getaddrinfo(%s,%s): %s\n", fn, addr, port, gai_strerror(rc));
        return -1;
    }
    for (struct addrinfo *e = res; e; e = e->ai_next) {
        char uaddr[INET6_ADDRSTRLEN + 1], uport[33];
        getnameinfo(e->ai_addr, e->ai_addrlen, uaddr, sizeof(uaddr), uport, sizeof(uport),
                    NI_NUMERICHOST | NI_NUMERICSERV);
        int fd = socket(e->ai_family, e->ai_socktype | SOCK_CLOEXEC, e->ai_protocol);
        if (fd < 0) {
            fprintf(stderr, "%s: socket(%s): %s\n", fn, family_name(e->ai_family), strerror(errno));
            continue;
        }
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        int p = atoi(uport);
        int last = to ? (int)to + port_offset : p;
        int bound = 0;
        for (;;) {
            set_port(e->ai_addr, p);
            if (bind(fd, e->ai_addr, e->ai_addrlen) == 0) {
                bound = 1;
                break;
            }
            // Only the ports of the range asked for are tried.
            if (p >= last)
                break;
            p++;
        }
        if (!bound) {
            fprintf(stderr, "%s: bind(%s,%s,%d): %s\n", fn, family_name(e->ai_family), uaddr, p,
                    strerror(errno));
            close(fd);
            continue;
        }
        if (listen(fd, 1) != 0) {
            perror("listen");
            close(fd);
            freeaddrinfo(res);
            return -1;
        }
        // Port 0 asks the host for one: report the port it chose.
        struct sockaddr_storage ss;
        socklen_t sl = sizeof(ss);
        if (getsockname(fd, (struct sockaddr *)&ss, &sl) == 0)
            p = get_port((struct sockaddr *)&ss);
        if (out) {
            snprintf(out, out_size, e->ai_family == AF_INET6 ? "[%s]:%d%s" : "%s:%d%s", uaddr,
                     p - port_offset, opts);
        }
        freeaddrinfo(res);
        return fd;
    }
    fprintf(stderr, "%s: FAILED\n", fn);
    freeaddrinfo(res);
    return -1;
}

int inet_connect(const char *str, int socktype)
{
    static const char fn[] = "inet_connect";
    char addr[65], port[33];
    int family = AF_UNSPEC;
    int pos = parse_host_port(fn, str, 0, addr, port, &family);
    if (pos < 0)
        return -1;
    long port_value;
    if ((isdigit((unsigned char)port[0]) || port[0] == '-' || port[0] == '+') &&
        !port_text_value(port, 1, 65535, &port_value)) {
        fprintf(stderr, "%s: invalid port '%s' in '%s' (a number from 1 to 65535)\n", fn, port, str);
        return -1;
    }
    apply_family_options(str + pos, &family);

    struct addrinfo hints = {};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_family = family;
    hints.ai_socktype = socktype;
    struct addrinfo *res;
    int rc = getaddrinfo(addr, port, &hints, &res);
    if (rc != 0) {
        fprintf(stderr, "getaddrinfo(%s,%s): %s\n", addr, port, gai_strerror(rc));
        return -1;
    }
    for (struct addrinfo *e = res; e; e = e->ai_next) {
        char uaddr[INET6_ADDRSTRLEN + 1], uport[33];
        if (getnameinfo(e->ai_addr, e->ai_addrlen, uaddr, sizeof(uaddr), uport, sizeof(uport),
                        NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
            fprintf(stderr, "%s: getnameinfo: oops\n", fn);
            continue;
        }
        int fd = socket(e->ai_family, e->ai_socktype | SOCK_CLOEXEC, e->ai_protocol);
        if (fd < 0) {
            fprintf(stderr, "%s: socket(%s): %s\n", fn, family_name(e->ai_family), strerror(errno));
            continue;
        }
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        int r;
        do {
            r = connect(fd, e->ai_addr, e->ai_addrlen);
        } while (r < 0 && errno == EINTR);
        if (r == 0) {
            freeaddrinfo(res);
            return fd;
        }
        int err = errno;
        close(fd);
        if (!e->ai_next) {
            fprintf(stderr, "%s: connect(%s,%s,%s,%s): %s\n", fn, family_name(e->ai_family),
                    res->ai_canonname ? res->ai_canonname : addr, uaddr, uport, strerror(err));
        }
    }
    freeaddrinfo(res);
    return -1;
}

// lowest_port: 1, or 0 where "any port" makes sense (the local side).
static int host_port_parse(struct sockaddr_in *saddr, const char *str, long lowest_port)
{
    const char *colon = strchr(str, ':');
    if (!colon)
        return -1;
    char host[512];
    int len = (int)(colon - str);
    if (len > (int)sizeof(host) - 1)
        len = sizeof(host) - 1;
    memcpy(host, str, len);
    host[len] = 0;

    memset(saddr, 0, sizeof(*saddr));
    uint32_t a = INADDR_ANY;
    if (host[0] == 0) {
        a = htonl(INADDR_ANY);
    } else if (isdigit((unsigned char)host[0])) {
        if (!ipv4_parse_dotted(host, &a))
            return -1;
    } else {
        struct hostent *he = gethostbyname(host);
        if (!he || he->h_addrtype != AF_INET || !he->h_addr_list[0])
            return -1;
        memcpy(&a, he->h_addr_list[0], 4);
    }
    long port;
    if (!port_prefix_value(colon + 1, lowest_port, 65535, &port)) {
        fprintf(stderr, "vexa: invalid port '%s' in '%s' (a number from %ld to 65535)\n", colon + 1,
                str, lowest_port);
        return -1;
    }
    saddr->sin_family = AF_INET;
    saddr->sin_addr.s_addr = a;
    saddr->sin_port = htons((uint16_t)port);
    return 0;
}

int host_port_to_sockaddr(struct sockaddr_in *saddr, const char *str)
{
    return host_port_parse(saddr, str, 1);
}

int host_port_pair_parse(struct sockaddr_in *remote, struct sockaddr_in *local, const char *str)
{
    char *copy = text_dup(str);
    if (char *comma = strchr(copy, ','))
        *comma = 0;
    const char *local_text = ":0";
    if (char *at = strchr(copy, '@')) {
        *at = 0;
        if (at[1])
            local_text = at + 1;
    }
    int r = host_port_parse(remote, copy, 1) < 0 || host_port_parse(local, local_text, 0) < 0 ? -1 : 0;
    mem_free(copy);
    return r;
}

int unix_socket_connect_stub(const char *)
{
    fprintf(stderr, "unix sockets are not available on windows\n");
    return -1;
}

int unix_socket_listen_stub(const char *, char *, int)
{
    fprintf(stderr, "unix sockets are not available on windows\n");
    return -1;
}
