/*
 * Reads the host's IPv4 links, addresses and routes straight from the kernel over NETLINK_ROUTE,
 * and watches them for changes. read() opens an unsubscribed socket and calls readOnce. readOnce
 * runs three dumps in a fixed order through dump(): links first, because addresses and routes name
 * links by index, then addresses, then routes. dump() sends one request and passes each matching
 * answer to a callback until NLMSG_DONE. messagesIn and attributesIn split raw bytes and stop at
 * the first entry whose length is too short or runs past the end. A dump the kernel marks as
 * interrupted throws Interrupted, and read() retries up to dumpAttempts times. The watch
 * subscribes to the address and route groups on a nonblocking socket and drains it whenever a
 * QSocketNotifier fires.
 */
#include "containers/HostNetworkWatch.h"

#include "containers/ContainerResolvConf.h"
#include "containers/NetworkError.h"
#include "core/Error.h"

#include <QByteArrayView>
#include <QHash>
#include <QSocketNotifier>
#include <QtEndian>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace tavolen::containers {

namespace {

// Larger than any message batch the kernel sends in one dump part.
constexpr std::size_t receiveBufferSize = std::size_t{64} * 1024;
// A dump that a change cut short is asked for again, so often at most.
constexpr int dumpAttempts = 5;
// nlmsghdr's size rounded up to a multiple of 4. Netlink aligns every message and attribute to 4
// bytes.
constexpr std::size_t headerLength = (sizeof(nlmsghdr) + 3) & ~std::size_t{3};

// Rounds up to a multiple of 4, so 17 becomes 20 and 20 stays 20.
constexpr std::size_t aligned(std::size_t length)
{
    return (length + 3) & ~std::size_t{3};
}

NetworkError unreadable(const QString &step, int error)
{
    return NetworkError(NetworkError::Case::HostUnreadable,
                        QStringLiteral("The host's network cannot be read from the kernel (%1): %2")
                            .arg(step, core::systemReason(error)));
}

// With `groups` 0 the socket receives only the answers to its own requests, while the watch passes
// multicast groups. `flags` adds socket type flags such as SOCK_NONBLOCK. Binding with a zero port
// id lets the kernel pick one.
core::FileDescriptor openRouteSocket(unsigned groups, int flags)
{
    core::FileDescriptor socket(
        ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | flags, NETLINK_ROUTE));
    if (!socket.valid()) {
        throw unreadable(QStringLiteral("socket"), errno);
    }
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = groups;
    if (::bind(socket.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        throw unreadable(QStringLiteral("bind"), errno);
    }
    return socket;
}

// A message's header and what follows it.
struct Message
{
    nlmsghdr header{};
    QByteArrayView payload;
};

// Each nlmsg_len counts its own header, and the next message starts at that length rounded up to
// 4. For a first message of length 36, the payload is bytes 16 to 35 and the next header is read
// at 36. A length shorter than a header, or one that runs past the end, ends the walk and drops
// the rest.
std::vector<Message> messagesIn(QByteArrayView bytes)
{
    std::vector<Message> messages;
    std::size_t offset = 0;
    while (offset + sizeof(nlmsghdr) <= std::size_t(bytes.size())) {
        Message message;
        // The header is copied out because the bytes at `offset` need not be aligned for nlmsghdr.
        std::memcpy(&message.header, bytes.data() + offset, sizeof message.header);
        const std::size_t length = message.header.nlmsg_len;
        if (length < headerLength || offset + length > std::size_t(bytes.size())) {
            break;
        }
        const std::size_t payload = offset + headerLength;
        message.payload = bytes.sliced(qsizetype(payload), qsizetype(length - headerLength));
        messages.push_back(message);
        offset += aligned(length);
    }
    return messages;
}

// The attributes in `bytes` by type, the last of each type.
QHash<quint16, QByteArrayView> attributesIn(QByteArrayView bytes)
{
    QHash<quint16, QByteArrayView> attributes;
    std::size_t offset = 0;
    while (offset + sizeof(rtattr) <= std::size_t(bytes.size())) {
        rtattr attribute{};
        std::memcpy(&attribute, bytes.data() + offset, sizeof attribute);
        const std::size_t length = attribute.rta_len;
        if (length < sizeof attribute || offset + length > std::size_t(bytes.size())) {
            break;
        }
        const std::size_t header = aligned(sizeof attribute);
        const std::size_t value = offset + header;
        // Masking with NLA_TYPE_MASK clears the nested and byte-order flag bits. insert replaces
        // an earlier attribute of the same type. Because `length` is at least 4 here, an rta_len
        // of 8 yields a 4-byte value starting 4 bytes in.
        attributes.insert(
            quint16(attribute.rta_type & NLA_TYPE_MASK),
            bytes.sliced(qsizetype(value), qsizetype(std::max(length, header) - header)));
        offset += aligned(length);
    }
    return attributes;
}

// The attributes after the fixed part `Body` of a message.
template<typename Body>
QHash<quint16, QByteArrayView> attributesAfter(const Message &message, Body &body)
{
    // A payload shorter than Body yields no attributes and leaves `body` as the caller initialised
    // it.
    if (std::size_t(message.payload.size()) < sizeof(Body)) {
        return {};
    }
    std::memcpy(&body, message.payload.data(), sizeof(Body));
    // Attributes begin after Body rounded up to 4 bytes.
    return attributesIn(message.payload.sliced(qsizetype(aligned(sizeof(Body)))));
}

std::optional<quint32> number(const QHash<quint16, QByteArrayView> &attributes, quint16 type)
{
    // A missing attribute gives an empty view, so it fails the size check and yields none. The
    // value is read in host order, which is how netlink carries plain numbers.
    const QByteArrayView value = attributes.value(type);
    if (value.size() < qsizetype(sizeof(quint32))) {
        return std::nullopt;
    }
    quint32 result = 0;
    std::memcpy(&result, value.data(), sizeof result);
    return result;
}

// An IPv4 address, in the host's byte order.
std::optional<quint32> ipv4(const QHash<quint16, QByteArrayView> &attributes, quint16 type)
{
    const std::optional<quint32> raw = number(attributes, type);
    if (!raw) {
        return std::nullopt;
    }
    // Addresses arrive in network order, so the bytes 192 0 2 1 become 0xC0000201.
    return qFromBigEndian(*raw);
}

QString text(const QHash<quint16, QByteArrayView> &attributes, quint16 type)
{
    const QByteArrayView value = attributes.value(type);
    // Drops the terminating NUL and anything after it. A missing attribute gives an empty string.
    const qsizetype end = value.indexOf('\0');
    return QString::fromUtf8(end < 0 ? value : value.first(end));
}

// Whether the dump was cut short by a change: it must be asked for again.
struct Interrupted
{};

// Asks for a dump of `type` (`body` its request) and hands each answer to `each`.
template<typename Body, typename Each>
void dump(int socket, quint16 type, const Body &body, quint32 sequence, const Each &each)
{
    struct
    {
        nlmsghdr header;
        Body body;
    } request{};
    // The request holds the header and Body back to back, and its length counts both.
    request.header.nlmsg_len = quint32(headerLength + sizeof(Body));
    request.header.nlmsg_type = type;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    // The sequence number tags the answers. Messages with any other number, such as leftovers from
    // an earlier dump, are skipped below.
    request.header.nlmsg_seq = sequence;
    request.body = body;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(socket,
                 &request,
                 request.header.nlmsg_len,
                 0,
                 reinterpret_cast<const sockaddr *>(&kernel),
                 sizeof kernel)
        < 0) {
        throw unreadable(QStringLiteral("request"), errno);
    }
    std::vector<char> buffer(receiveBufferSize);
    // The flag persists across parts, so an interruption seen in any part fails the whole dump. It
    // is thrown only at NLMSG_DONE, which means the socket has been read to the end and the next
    // dump starts with nothing left over.
    bool interrupted = false;
    for (;;) {
        const ssize_t received = ::recv(socket, buffer.data(), buffer.size(), 0);
        if (received < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw unreadable(QStringLiteral("answer"), errno);
        }
        for (const Message &message : messagesIn(QByteArrayView(buffer.data(), received))) {
            if (message.header.nlmsg_seq != sequence) {
                continue;
            }
            interrupted = interrupted || (message.header.nlmsg_flags & NLM_F_DUMP_INTR) != 0;
            if (message.header.nlmsg_type == NLMSG_DONE) {
                if (interrupted) {
                    throw Interrupted{};
                }
                return;
            }
            if (message.header.nlmsg_type == NLMSG_ERROR) {
                nlmsgerr error{};
                // At most the payload is copied. nlmsgerr carries a negative errno, hence the
                // negation below.
                std::memcpy(&error,
                            message.payload.data(),
                            std::min(sizeof error, std::size_t(message.payload.size())));
                throw unreadable(QStringLiteral("answer"), -error.error);
            }
            each(message);
        }
    }
}

// `links` is keyed by interface index. `order` records each named index the first time it is seen,
// so interfaces come out in the kernel's dump order even if an index appears twice.
HostNetworkState readOnce(int socket)
{
    struct Link
    {
        HostNetworkState::Interface interface;
        int master = 0;
    };
    QHash<int, Link> links;
    QList<int> order;
    ifinfomsg linkRequest{};
    linkRequest.ifi_family = AF_UNSPEC;
    dump(socket, RTM_GETLINK, linkRequest, 1, [&](const Message &message) {
        ifinfomsg info{};
        const QHash<quint16, QByteArrayView> attributes = attributesAfter(message, info);
        Link link;
        link.interface.name = text(attributes, IFLA_IFNAME);
        // IFLA_LINKINFO is a nested attribute list. Its IFLA_INFO_KIND gives the kind, such as
        // "bridge" or "veth", and is empty when missing.
        link.interface.kind = text(attributesIn(attributes.value(IFLA_LINKINFO)), IFLA_INFO_KIND);
        // 0 means the link has no master.
        link.master = int(number(attributes, IFLA_MASTER).value_or(0));
        if (!link.interface.name.isEmpty() && !links.contains(info.ifi_index)) {
            order.append(info.ifi_index);
        }
        links.insert(info.ifi_index, link);
    });

    ifaddrmsg addressRequest{};
    addressRequest.ifa_family = AF_INET;
    dump(socket, RTM_GETADDR, addressRequest, 2, [&](const Message &message) {
        ifaddrmsg info{};
        const QHash<quint16, QByteArrayView> attributes = attributesAfter(message, info);
        // IFA_LOCAL comes first because on point-to-point links IFA_ADDRESS holds the peer's
        // address. IFA_ADDRESS is used only when IFA_LOCAL is missing.
        std::optional<quint32> address = ipv4(attributes, IFA_LOCAL);
        if (!address) {
            address = ipv4(attributes, IFA_ADDRESS);
        }
        const auto link = links.find(int(info.ifa_index));
        // Addresses on links the link dump did not report are dropped.
        if (info.ifa_family == AF_INET && address && link != links.end()) {
            link->interface.addresses.append({*address, info.ifa_prefixlen});
        }
    });

    HostNetworkState state;
    // The interfaces are built only after the address dump, so they carry their addresses. Each
    // master index is turned into that link's name, and an unknown index gives an empty name.
    for (const int index : std::as_const(order)) {
        HostNetworkState::Interface interface = links.value(index).interface;
        interface.master = links.value(links.value(index).master).interface.name;
        state.interfaces.append(interface);
    }

    rtmsg routeRequest{};
    routeRequest.rtm_family = AF_INET;
    dump(socket, RTM_GETROUTE, routeRequest, 3, [&](const Message &message) {
        rtmsg info{};
        const QHash<quint16, QByteArrayView> attributes = attributesAfter(message, info);
        // Routes that are not IPv4, or whose prefix length exceeds 32, are skipped.
        if (info.rtm_family != AF_INET || info.rtm_dst_len > 32) {
            return;
        }
        HostNetworkState::Route route;
        route.destination = Ipv4Subnet(ipv4(attributes, RTA_DST).value_or(0), info.rtm_dst_len);
        // A missing RTA_OIF looks up index 0. Unless a link was stored under index 0, this gives
        // an empty device, as for blackhole routes.
        route.device = links.value(int(number(attributes, RTA_OIF).value_or(0))).interface.name;
        route.gateway = ipv4(attributes, RTA_GATEWAY).value_or(0);
        state.routes.append(route);
    });
    return state;
}

} // namespace

// One socket serves every attempt. Each attempt reuses sequence numbers 1 to 3, which works
// because each dump reads its answers through to NLMSG_DONE. After dumpAttempts interrupted
// attempts, this throws HostUnreadable with EAGAIN as the reason. The resolvers are read only
// after the netlink dumps succeed.
HostNetworkState HostNetworkWatch::read()
{
    const core::FileDescriptor socket = openRouteSocket(0, 0);
    for (int attempt = 1;; ++attempt) {
        try {
            HostNetworkState state = readOnce(socket.get());
            state.resolvers = ContainerResolvConf::systemNameserverAddresses();
            return state;
        } catch (const Interrupted &) {
            if (attempt == dumpAttempts) {
                throw unreadable(QStringLiteral("dump"), EAGAIN);
            }
        }
    }
}

// The socket is nonblocking so that drain can read until no data is left. m_socket is declared
// before m_notifier, so it is initialised first and the notifier gets a valid descriptor.
HostNetworkWatch::HostNetworkWatch(std::function<void()> changed)
    : m_socket(openRouteSocket(RTMGRP_IPV4_ROUTE | RTMGRP_IPV4_IFADDR, SOCK_NONBLOCK))
    , m_notifier(std::make_unique<QSocketNotifier>(m_socket.get(), QSocketNotifier::Read))
    , m_changed(std::move(changed))
{
    QObject::connect(
        m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(), [this] { drain(); });
}

HostNetworkWatch::~HostNetworkWatch()
{
    // The notifier goes before the descriptor it watches.
    m_notifier.reset();
}

void HostNetworkWatch::drain()
{
    // Reads until recv reports no more data, an end of stream or another error. A burst of
    // messages therefore produces a single callback. Errors other than ENOBUFS and EINTR end the
    // loop without raising anything.
    std::vector<char> buffer(receiveBufferSize);
    bool changed = false;
    for (;;) {
        const ssize_t received = ::recv(m_socket.get(), buffer.data(), buffer.size(), 0);
        // ENOBUFS: the kernel dropped messages; whatever they said, the host changed.
        if (received > 0 || (received < 0 && errno == ENOBUFS)) {
            changed = true;
        } else if (received < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    // m_changed may be an empty std::function, so it is checked before the call.
    if (changed && m_changed) {
        m_changed();
    }
}

} // namespace tavolen::containers
