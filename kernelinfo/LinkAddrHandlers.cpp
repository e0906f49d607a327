// Link and address messages, applied to the live root and, during a resync, to its shadow as
// well. A reader's reactor may start a resync while a message is applied: the handlers then stop,
// since the message is older than the mirror, and the dump brings what it held again.
#include "MirrorInternal.h"

namespace KernelNetworkInfo {

// Manager: link and address messages. Only the kernel's datagrams reach here (the receive loop
// drops every other sender's), and even its bytes are hostile: every length is checked against
// the message, and nothing a message holds stops the process.

namespace {

// The link attributes the handler knows, by type.
char const* const linkAttributeNames[] = {
    "IFLA_UNSPEC", "IFLA_ADDRESS",   "IFLA_BROADCAST", "IFLA_IFNAME",    "IFLA_MTU",
    "IFLA_LINK",   "IFLA_QDISC",     "IFLA_STATS",     "IFLA_COST",      "IFLA_PRIORITY",
    "IFLA_MASTER", "IFLA_WIRELESS",  "IFLA_PROTINFO",  "IFLA_TXQLEN",    "IFLA_MAP",
    "IFLA_WEIGHT", "IFLA_OPERSTATE", "IFLA_LINKMODE",  "IFLA_LINKINFO",  "IFLA_NET_NS_PID"};
static_assert(std::size(linkAttributeNames) == IFLA_NET_NS_PID + 1);

// The address attributes, by type.
char const* const addrAttributeNames[] = {"IFA_UNSPEC",    "IFA_ADDRESS", "IFA_LOCAL",     "IFA_LABEL",
                                          "IFA_BROADCAST", "IFA_ANYCAST", "IFA_CACHEINFO", "IFA_MULTICAST"};
static_assert(std::size(addrAttributeNames) == IFA_MULTICAST + 1);

// IFLA_IFNAME `name` of interface `intf`: its name and the root's by-name index, and during a
// resync the shadow index. False when the rest of the message must not be applied: another
// index held the name outside a resync (a resync is scheduled), or `moved()`, a resync started
// by a reader's reactor meanwhile, made the message older than the mirror.
template <class Moved>
bool applyIfName(Manager& m, Kel::Ptr<Interface> const& intf, std::string_view text, Moved const& moved) {
  Kel::String8 const name(text);
  KNI_TRACE(8, "IFLA_IFNAME: " << name);
  U32 const ifIndex = intf->ifIndex();
  if (name.empty()) {
    KNI_TRACE(1, "Ignoring an empty IFLA_IFNAME for index " << ifIndex);
    return true;
  }
  Kel::String8 const oldName = intf->ifName();
  KNI_TRACE(8, "oldIfName=" << oldName);
  FLIKKER(8, "IFLA_IFNAME for ifName %s oldIfName was %s", name, oldName);
  Root& root = *m.root();
  if (name != oldName) {
    // An entry of the old name that another interface took since stays its.
    if (!oldName.empty() && root.interfaceByName(oldName) == intf) {
      root.interfaceByNameDel(oldName);
      if (moved()) return false;
    }
    intf->ifNameIs(name);
    if (moved()) return false;
  }
  Kel::Ptr<Interface> const existing = root.interfaceByName(name);
  bool const taken = existing && existing != intf;
  if (taken) {
    root.interfaceByNameDel(name);
    if (moved()) return false;
  }
  root.interfaceByNameIs(name, intf);
  if (moved()) return false;
  if (m.resyncInProgress()) {
    m.interfaceByNameDuringSyncIs(name, ifIndex);
    return true;
  }
  if (!taken) return true;
  KNI_TRACE(1, "Unexpectedly found the same interface name again"
                   << " ifName='" << name << "'" << " oldIfName='" << oldName << "'" << " ifIndex='" << ifIndex
                   << "'" << " existingInterface.ifIndex='" << existing->ifIndex() << "'");
  FLIKKER(1,
          "Unexpectedly found the same interface name again ifName='%s' oldIfName='%s' ifIndex='%d' "
          "existingInterface.ifIndex='%d'",
          name, oldName, ifIndex, existing->ifIndex());
  if (m.resyncHelperSm()) m.resyncHelperSm()->doScheduleResync();
  return false;
}

// Both address families: the live interface of the message (made for a new address), null for
// a deletion on an index the root does not hold.
Kel::Ptr<Interface> liveInterfaceOf(Root& root, U32 ifIndex, bool isNew) {
  if (isNew) return root.interfaceIs(ifIndex);
  Kel::Ptr<Interface> intf = root.interface(ifIndex);
  if (!intf) KNI_TRACE_RING(1, "Interface not found, ignoring RTM_DELADDR");
  return intf;
}
// An address stored in, or removed from, an interface, by its family.
void addrPresentIs(Interface& intf, Orvan::IpAddrWithMask const& key, bool present) {
  if (present)
    intf.addrIs(key, true);
  else
    intf.addrDel(key);
}
void addrPresentIs(Interface& intf, Orvan::Ip6AddrWithMask const& key, bool present) {
  if (present)
    intf.addr6Is(key, true);
  else
    intf.addr6Del(key);
}
// During a resync, what the dump confirmed goes to the shadow interface too: made for a new
// address (the live one exists already), none for a deletion without one. No IPv6 flags.
template <class Key>
void shadowAddrPresentIs(Manager& m, U32 ifIndex, Key const& key, bool present) {
  if (!m.resyncInProgress()) return;
  Kel::Ptr<Interface> shadow = m.interfaceDuringSync(ifIndex);
  if (!shadow && present) {
    shadow = Interface::InterfaceIs(ifIndex);
    m.interfaceDuringSyncIs(ifIndex, shadow);
  }
  if (shadow) addrPresentIs(*shadow, key, present);
}
// What both families share: the message checked, its live interface found (made for a new
// address), then apply(rta, ifa, intf, isNew) for each attribute while it returns true.
// `moved()`: a resync a reader's reactor started meanwhile owns the mirror now.
template <class Moved, class Apply>
void forEachAddrAttribute(Manager& m, nlmsghdr* msg, Moved const& moved, Apply&& apply) {
  ifaddrmsg const* const ifa = fixedHeader<ifaddrmsg>(msg, "an address");
  if (!ifa || (msg->nlmsg_type != RTM_NEWADDR && msg->nlmsg_type != RTM_DELADDR)) return;
  bool const isNew = msg->nlmsg_type == RTM_NEWADDR;
  Kel::Ptr<Interface> const intf = liveInterfaceOf(*m.root(), ifa->ifa_index, isNew);
  if (!intf || moved()) return;
  forEachAttribute<ifaddrmsg>(msg, [&](rtattr* rta) { return apply(rta, *ifa, *intf, isNew); });
}

// RTM_NEWLINK's interface: found or made, its flags replaced by the message's whole word, and
// during a resync a fresh placeholder in the shadow, which drops whatever an earlier message
// of the dump put there. Null when `moved()`.
template <class Moved>
Kel::Ptr<Interface> linkInterfaceOf(Manager& m, ifinfomsg const& ifi, Moved const& moved) {
  U32 const ifIndex = U32(ifi.ifi_index);
  Kel::Ptr<Interface> const intf = m.root()->interfaceIs(ifIndex);
  if (moved()) return nullptr;
  intf->flagsIs(ifi.ifi_flags);
  if (moved()) return nullptr;
  if (m.resyncInProgress()) m.interfaceDuringSyncIs(ifIndex, Interface::InterfaceIs(ifIndex));
  return intf;
}

// IFLA_ADDRESS and IFLA_BROADCAST; only the first is the interface's. IPv4 tunnels send 4 bytes.
void applyLinkAddress(Interface& intf, rtattr* rta, char const* name) {
  Orvan::EthAddr mac;
  if (!readAddr(rta, &mac)) {
    traceShort(rta, name, 8);
    return;
  }
  KNI_TRACE(8, name << ": " << mac);
  if (rta->rta_type != IFLA_ADDRESS) return;
  FLIKKER(8, "IFLA_ADDRESS %s", mac.stringValue());
  intf.macAddrIs(mac);
}

// The 32-bit attributes IFLA_MTU, IFLA_LINK and IFLA_TXQLEN; only the MTU is kept.
void applyLinkNumber(Interface& intf, rtattr* rta, char const* name) {
  U32 value = 0;
  if (!readNumber(rta, &value)) {
    traceShort(rta, name, 1);
    return;
  }
  KNI_TRACE(8, name << ": " << value);
  if (rta->rta_type == IFLA_MTU) intf.mtuIs(value);
}

// One attribute of RTM_NEWLINK; false when the rest of the message must not be applied.
template <class Moved>
bool applyLinkAttribute(Manager& m, Kel::Ptr<Interface> const& intf, rtattr* rta, Moved const& moved) {
  U16 const type = rta->rta_type;  // unmasked: a flagged type is no type of ours
  char const* const name = type < std::size(linkAttributeNames) ? linkAttributeNames[type] : nullptr;
  switch (type) {
    case IFLA_ADDRESS:
    case IFLA_BROADCAST:
      applyLinkAddress(*intf, rta, name);
      break;
    case IFLA_IFNAME:
      if (!applyIfName(m, intf, textOf(rta), moved)) return false;
      break;
    case IFLA_MTU:
    case IFLA_LINK:
    case IFLA_TXQLEN:
      applyLinkNumber(*intf, rta, name);
      break;
    case IFLA_OPERSTATE:
    case IFLA_LINKMODE: {
      U8 value = 0;
      if (readNumber(rta, &value))
        KNI_TRACE(8, name << ": " << U32(value));
      else
        traceShort(rta, name, 1);
      break;
    }
    case IFLA_UNSPEC:
      KNI_TRACE(9, name);
      break;
    default:
      if (name)
        KNI_TRACE(8, name);
      else
        KNI_TRACE(1, "Unrecognized attribute");
  }
  return !moved();
}

// An IPv6 address attribute; only IFA_ADDRESS is the interface's, its flags going with it.
// False when the rest of the message must not be applied.
template <class Moved>
bool applyIp6Address(Manager& m, rtattr* rta, ifaddrmsg const& ifa, Interface& intf, bool isNew,
                     Moved const& moved) {
  U16 const type = rta->rta_type;
  Orvan::Ip6Addr address;
  if (!readAddr(rta, &address)) {
    traceShort(rta, addrAttributeNames[type], 1);
    return true;
  }
  Orvan::Ip6AddrWithMask const key(address, ifa.ifa_prefixlen);
  KNI_TRACE(9, addrAttributeNames[type] << " " << key);
  if (type != IFA_ADDRESS) return true;
  addrPresentIs(intf, key, isNew);
  if (moved()) return false;
  if (isNew)
    intf.addr6flagsIs(key, ifa.ifa_flags);
  else
    intf.addr6flagsDel(key);
  if (moved()) return false;
  shadowAddrPresentIs(m, ifa.ifa_index, key, isNew);
  return true;
}

}  // namespace

void Manager::handleNewLinkMessage(nlmsghdr* const& msg) {
  Kel::Keep const keep(this);
  KNI_TRACE(8, "void KernelNetworkInfo::Manager::handleNewLinkMessage(nlmsghdr* const&)");
  ifinfomsg const* const ifi = fixedHeader<ifinfomsg>(msg, "a link");
  if (!ifi) return;
  KNI_TRACE(8, "RTM_NEWLINK for index " << ifi->ifi_index << " with type " << ifi->ifi_type << ", flags 0x"
                                        << std::hex << ifi->ifi_flags);
  FLIKKER(8, "RTM_NEWLINK for index %d with type %d, flags 0x%x", S32(ifi->ifi_index), U32(ifi->ifi_type),
          U32(ifi->ifi_flags));
  // A reader's reactor may resynchronise the mirror inside any change below: the message is
  // older than that dump, and the rest of it is dropped.
  ResyncMark const mark = resyncMark();
  auto const moved = [&] { return resyncStartedSince(mark); };
  Kel::Ptr<Interface> const intf = linkInterfaceOf(*this, *ifi, moved);
  if (!intf) return;
  forEachAttribute<ifinfomsg>(msg, [&](rtattr* rta) { return applyLinkAttribute(*this, intf, rta, moved); });
}

void Manager::handleDelLinkMessage(nlmsghdr* const& msg) {
  Kel::Keep const keep(this);
  KNI_TRACE(8, "void KernelNetworkInfo::Manager::handleDelLinkMessage(nlmsghdr* const&)");
  ifinfomsg const* const ifi = fixedHeader<ifinfomsg>(msg, "a link");
  if (!ifi) return;
  KNI_TRACE(4, "RTM_DELLINK for index " << ifi->ifi_index);
  FLIKKER(4, "RTM_DELLINK for index %d", S32(ifi->ifi_index));
  U32 const ifIndex = U32(ifi->ifi_index);
  Kel::Ptr<Interface> const intf = root_->interface(ifIndex);
  if (!intf) {
    // The handlers make an interface in the root before its index enters the shadow.
    KEL_ASSERT_TEXT(!interfaceDuringSync(ifIndex), "!interfaceDuringSync( ifi->ifi_index )");
    return;
  }
  Kel::String8 const name = intf->ifName();
  KNI_TRACE(4, "RTM_DELLINK for ifName " << name);
  FLIKKER(4, "RTM_DELLINK for ifName %s", name);
  ResyncMark const mark = resyncMark();
  if (!name.empty() && root_->interfaceByName(name) == intf) {
    root_->interfaceByNameDel(name);
    if (resyncStartedSince(mark)) return;
  }
  root_->interfaceDel(ifIndex);
  if (resyncStartedSince(mark)) return;
  linkNeighborsDel(ifi->ifi_index, name);
  if (resyncStartedSince(mark)) return;
  if (resyncInProgress_) {
    interfaceDuringSyncDel(ifIndex);
    interfaceByNameDuringSyncDel(name);
    linkShadowNeighborsDel(name);
  }
}

void Manager::handleAddrMessage(nlmsghdr* const& msg) {
  Kel::Keep const keep(this);
  KNI_TRACE(8, "void KernelNetworkInfo::Manager::handleAddrMessage(nlmsghdr* const&)");
  ifaddrmsg const* const ifa = fixedHeader<ifaddrmsg>(msg, "an address");
  if (!ifa) return;
  char const* const name = msg->nlmsg_type == RTM_NEWADDR   ? "RTM_NEWADDR"
                           : msg->nlmsg_type == RTM_DELADDR ? "RTM_DELADDR"
                                                            : "UNKNOWN";
  KNI_TRACE(8, name << " for index " << ifa->ifa_index << ", prefixlen " << U32(ifa->ifa_prefixlen) << ", family "
                    << U32(ifa->ifa_family) << ", flags 0x" << std::hex << U32(ifa->ifa_flags));
  FLIKKER(8, "%s for index %d, prefixlen %d, family %d, flags 0x%x", name, U32(ifa->ifa_index),
          U32(ifa->ifa_prefixlen), U32(ifa->ifa_family), U32(ifa->ifa_flags));
  // Only the families mirrored: a dump answers for both, but only their events are followed,
  // and addresses no event updates would be presented as current long after they went.
  if (ifa->ifa_family == AF_INET && ipInfo_)
    handleIpAddrMessage(msg);
  else if (ifa->ifa_family == AF_INET6 && ip6Info_)
    handleIp6AddrMessage(msg);
  else
    KNI_TRACE(8, "Skipping unknown address message");
}

void Manager::handleIpAddrMessage(nlmsghdr* const& msg) {
  Kel::Keep const keep(this);
  ResyncMark const mark = resyncMark();
  auto const moved = [&] { return resyncStartedSince(mark); };
  forEachAddrAttribute(*this, msg, moved, [&](rtattr* rta, ifaddrmsg const& ifa, Interface& intf, bool isNew) {
    Orvan::IpAddr address;
    switch (rta->rta_type) {
      case IFA_LOCAL: {
        // The local end: on a point-to-point link IFA_ADDRESS is the peer's.
        if (!readAddr(rta, &address)) {
          traceShort(rta, "IFA_LOCAL", 1);
          break;
        }
        Orvan::IpAddrWithMask const key(address, ifa.ifa_prefixlen);
        KNI_TRACE(9, "IFA_LOCAL " << key);
        addrPresentIs(intf, key, isNew);
        if (moved()) return false;
        shadowAddrPresentIs(*this, ifa.ifa_index, key, isNew);
        break;
      }
      case IFA_ADDRESS:
        if (readAddr(rta, &address)) KNI_TRACE(9, "IFA_ADDRESS " << address << "/" << U32(ifa.ifa_prefixlen));
        break;
      case IFA_BROADCAST:
        if (readAddr(rta, &address)) KNI_TRACE(9, "IFA_BROADCAST " << address);
        break;
      case IFA_LABEL:
        KNI_TRACE(9, "IFA_LABEL " << textOf(rta));
        break;
      default:
        KNI_TRACE(1, "Unrecognized attribute");
    }
    return true;
  });
}

void Manager::handleIp6AddrMessage(nlmsghdr* const& msg) {
  Kel::Keep const keep(this);
  ResyncMark const mark = resyncMark();
  auto const moved = [&] { return resyncStartedSince(mark); };
  forEachAddrAttribute(*this, msg, moved, [&](rtattr* rta, ifaddrmsg const& ifa, Interface& intf, bool isNew) {
    U16 const type = rta->rta_type;
    switch (type) {
      case IFA_ADDRESS:
      case IFA_LOCAL:
      case IFA_BROADCAST:
      case IFA_ANYCAST:
        return applyIp6Address(*this, rta, ifa, intf, isNew, moved);
      case IFA_LABEL:
        KNI_TRACE(9, "IFA_LABEL " << textOf(rta));
        break;
      case IFA_CACHEINFO:
      case IFA_MULTICAST:
        KNI_TRACE(9, addrAttributeNames[type]);
        break;
      default:
        KNI_TRACE(1, "Unrecognized attribute");
    }
    return true;
  });
}

}  // namespace KernelNetworkInfo
