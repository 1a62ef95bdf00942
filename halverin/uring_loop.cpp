// SPDX-License-Identifier: Apache-2.0
// The loops' io_uring backend (Linux): one ring per loop thread, spoken to
// through the raw system calls. A turn of the loop queues its sends as
// submission entries and enters the kernel once, to submit them and to wait
// for the completions: accepts (multishot, per listener), receives (multishot,
// into a ring of provided buffers that are given back as soon as their bytes
// are copied out) and sends. Large files go out with sendfile from the ring's
// thread whenever a poll of the ring says the socket has room.
#include <errno.h>
#include <fcntl.h>
#include <linux/io_uring.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <new>
#include <vector>

#include "com_quendo_jni_UringLoopJni.h"
#include "halverin_os.h"
#include "uring_ring.h"

namespace {

using namespace halverin::uring;

constexpr jint kAccepted = com_quendo_jni_UringLoopJni_ACCEPTED;
constexpr jint kReceived = com_quendo_jni_UringLoopJni_RECEIVED;
constexpr jint kSent = com_quendo_jni_UringLoopJni_SENT;
constexpr jint kAcceptStopped = com_quendo_jni_UringLoopJni_ACCEPT_STOPPED;
static_assert(com_quendo_jni_UringLoopJni_UNAVAILABLE == -ENOSYS, "unavailable is -ENOSYS");

ring_t* as_ring(jlong h) { return reinterpret_cast<ring_t*>(h); }

void close_file(slot_t& s) {
  if (s.file_fd >= 0) close(s.file_fd);
  s.file_fd = -1;
  s.file_left = 0;
}

// The outcome of moving a slot's output along.
enum class out_state { kBusy, kDone, kFailed };

// Sends the file's next bytes with sendfile, up to one turn's share; true
// while it goes on (a poll for room armed), false when it failed.
out_state send_file_part(ring_t* r, uint32_t id, int* err) {
  slot_t& s = r->slots[id];
  size_t budget = kFileTurn;
  while (s.file_left > 0 && budget > 0) {
    size_t want = s.file_left < budget ? s.file_left : budget;
    ssize_t n = sendfile(s.fd, s.file_fd, &s.file_at, want);
    if (n > 0) {
      s.file_left -= static_cast<size_t>(n);
      budget -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    // The file ended before the announced length, or the socket failed.
    *err = n == 0 ? -EIO : -errno;
    close_file(s);
    return out_state::kFailed;
  }
  if (s.file_left == 0) {
    close_file(s);
    return out_state::kDone;
  }
  // Room is short, or this turn's share is out: the poll answers at once when
  // the socket already has room, after the other completions of this turn.
  if (!arm_poll(r, id, s.fd, kOpFilePoll, POLLOUT)) {
    *err = -EBUSY;
    close_file(s);
    return out_state::kFailed;
  }
  s.polling = true;
  s.inflight++;
  return out_state::kBusy;
}

// Starts the next part of the slot's output when nothing is in the kernel.
out_state advance_output(ring_t* r, uint32_t id, int* err) {
  slot_t& s = r->slots[id];
  if (s.sending || s.polling) return out_state::kBusy;
  if (s.queued.len > 0) {
    out_buffer spent = s.flight;
    s.flight = s.queued;
    s.flight_off = 0;
    s.queued = spent;
    s.queued.len = 0;
    if (!submit_flight(r, id)) {
      *err = -EBUSY;
      return out_state::kFailed;
    }
    return out_state::kBusy;
  }
  if (s.file_fd >= 0) return send_file_part(r, id, err);
  return out_state::kDone;
}

void free_slot_if_done(ring_t* r, uint32_t id) {
  slot_t& s = r->slots[id];
  if (s.open || s.inflight > 0 || s.fd == -2) return;
  s.flight.release();
  s.queued.release();
  s.fd = -2;  // in the free list
  r->free_slots.push_back(id);
  r->used_slots--;
}

void close_slot(ring_t* r, uint32_t id) {
  slot_t& s = r->slots[id];
  if (!s.open) return;
  s.open = false;
  // The kernel keeps the socket while an operation holds it: cancel the
  // receive and the poll, so the close below ends the connection at the next
  // submission. A send in flight ends on its own.
  if (s.receiving) cancel(r, user_data(kOpRecv, id));
  if (s.polling) cancel(r, user_data(kOpFilePoll, id));
  close_file(s);
  if (r->to_submit > 0) {
    r->closing_fds.push_back(s.fd);
  } else {
    close(s.fd);
  }
  s.fd = -1;
  free_slot_if_done(r, id);
}

int open_slot(ring_t* r, int fd) {
  uint32_t id;
  if (!r->free_slots.empty()) {
    id = r->free_slots.back();
    r->free_slots.pop_back();
  } else {
    if (r->slots.size() >= kMaxSlots) return -EMFILE;
    id = static_cast<uint32_t>(r->slots.size());
    r->slots.emplace_back();
  }
  slot_t& s = r->slots[id];
  s = slot_t{};
  s.fd = fd;
  s.open = true;
  s.recv_wanted = true;
  r->used_slots++;
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  if (!arm_recv(r, id)) {
    close_slot(r, id);
    return -EBUSY;
  }
  return static_cast<int>(id);
}

slot_t* open_slot_at(ring_t* r, jint id) {
  if (id < 0 || static_cast<size_t>(id) >= r->slots.size()) return nullptr;
  slot_t* s = &r->slots[static_cast<size_t>(id)];
  return s->open ? s : nullptr;
}

constexpr jlong event(jint kind, uint32_t slot, int32_t value) {
  return static_cast<jlong>((static_cast<uint64_t>(kind) << 56) | (uint64_t{slot & 0xffffff} << 32) |
                            static_cast<uint32_t>(value));
}

// ---- one turn's completions

struct harvest_t {
  JNIEnv* env;
  jlong* events;
  jint event_cap;
  jint count = 0;
  jbyteArray data;
  jint data_cap;
  jint data_len = 0;
};

void report(harvest_t& h, jint kind, uint32_t slot, int32_t value) { h.events[h.count++] = event(kind, slot, value); }

// Reports where the slot's output stands: all out (0), failed (negative), or
// still going after a part went out (1), which keeps a slow reader's long
// answer from looking idle.
void sent_or_failed(ring_t* r, harvest_t& h, uint32_t id) {
  int err = 0;
  out_state st = advance_output(r, id, &err);
  report(h, kSent, id, st == out_state::kDone ? 0 : st == out_state::kFailed ? err : 1);
}

// Takes one completion; false when the caller's arrays have no room for
// what it reports, in which case it stays in the queue for the next turn.
bool take(ring_t* r, harvest_t& h, const io_uring_cqe* cqe) {
  // An accept reports up to two entries, everything else one.
  if (h.count + 2 > h.event_cap) return false;
  uint64_t ud = cqe->user_data;
  auto kind = static_cast<op_kind>(ud & 0xff);
  auto id = static_cast<uint32_t>(ud >> 8);
  bool more = cqe->flags & IORING_CQE_F_MORE;
  int res = cqe->res;
  switch (kind) {
    case kOpAccept: {
      if (res >= 0) {
        int slot = open_slot(r, res);
        if (slot >= 0) {
          report(h, kAccepted, static_cast<uint32_t>(slot), static_cast<int32_t>(id));
        } else {
          close(res);
        }
      }
      if (!more) {
        // Running out of descriptors repeats at once: the loop starts it again after a pause.
        if (res < 0 && res != -EINTR && res != -ECONNABORTED) {
          report(h, kAcceptStopped, id, res);
        } else if (!arm_accept(r, static_cast<int>(id))) {
          report(h, kAcceptStopped, id, -EBUSY);
        }
      }
      return true;
    }
    case kOpRecv: {
      slot_t& s = r->slots[id];
      bool has_buffer = cqe->flags & IORING_CQE_F_BUFFER;
      unsigned bid = cqe->flags >> IORING_CQE_BUFFER_SHIFT;
      if (res > 0 && s.open && h.data_len + res > h.data_cap) return false;
      if (!more) {
        s.receiving = false;
        s.inflight--;
      }
      if (res > 0 && s.open) {
        h.env->SetByteArrayRegion(h.data, h.data_len, res,
                                  reinterpret_cast<const jbyte*>(r->buf_mem + size_t{bid} * r->buf_size));
        h.data_len += res;
        report(h, kReceived, id, res);
      }
      if (has_buffer) give_buffer(r, bid);
      if (!s.open) {
        free_slot_if_done(r, id);
        return true;
      }
      if (res == 0 || (res < 0 && res != -ENOBUFS && res != -ECANCELED)) {
        s.recv_wanted = false;
        report(h, kReceived, id, res);
        return true;
      }
      // Out of buffers, or the kernel ended the multishot: receive again.
      if (!more && s.recv_wanted && !arm_recv(r, id)) {
        s.recv_wanted = false;
        report(h, kReceived, id, -EBUSY);
      }
      return true;
    }
    case kOpSend: {
      slot_t& s = r->slots[id];
      s.sending = false;
      s.inflight--;
      if (!s.open) {
        free_slot_if_done(r, id);
        return true;
      }
      if (res < 0) {
        if (res == -EINTR || res == -EAGAIN) {
          if (!submit_flight(r, id)) report(h, kSent, id, -EBUSY);
          return true;
        }
        report(h, kSent, id, res);
        return true;
      }
      s.flight_off += static_cast<size_t>(res);
      if (s.flight_off < s.flight.len) {
        report(h, kSent, id, submit_flight(r, id) ? 1 : -EBUSY);
        return true;
      }
      s.flight.len = 0;
      s.flight_off = 0;
      sent_or_failed(r, h, id);
      return true;
    }
    case kOpFilePoll: {
      slot_t& s = r->slots[id];
      s.polling = false;
      s.inflight--;
      if (!s.open) {
        free_slot_if_done(r, id);
        return true;
      }
      if (res < 0 && res != -ECANCELED) {
        close_file(s);
        report(h, kSent, id, res);
        return true;
      }
      sent_or_failed(r, h, id);
      return true;
    }
    case kOpWake: {
      uint64_t v;
      while (read(r->wake_fd, &v, sizeof(v)) < 0 && errno == EINTR) {
      }
      if (res != -ECANCELED) arm_poll(r, 0, r->wake_fd, kOpWake, POLLIN);
      return true;
    }
    case kOpCancel:
      return true;
  }
  return true;
}

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL Java_com_quendo_jni_UringLoopJni_probeNative(JNIEnv*, jclass) {
  // A small ring made the way the loops make theirs: the sysctl, a seccomp
  // filter and a kernel without provided-buffer rings all refuse it here.
  ring_t r;
  int rc = ring_setup(&r, 8, 1, 4096);
  ring_unmap(&r);
  return rc;
}

JNIEXPORT jlong JNICALL Java_com_quendo_jni_UringLoopJni_createNative(JNIEnv*, jclass, jint entries, jint buffers,
                                                                       jint buffer_size) {
  if (entries < 8 || entries > 32768 || buffers < 1 || buffers > 32768 || buffer_size < 512 ||
      buffer_size > (1 << 20)) {
    return 0;
  }
  ring_t* r = new (std::nothrow) ring_t;
  if (!r) return 0;
  int rc = ring_setup(r, static_cast<unsigned>(entries), static_cast<unsigned>(buffers),
                      static_cast<unsigned>(buffer_size));
  if (rc < 0) {
    ring_unmap(r);
    delete r;
    errno = -rc;
    return 0;
  }
  return reinterpret_cast<jlong>(r);
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_UringLoopJni_listenNative(JNIEnv*, jclass, jlong ring, jint listen_fd,
                                                                      jint tag) {
  ring_t* r = as_ring(ring);
  if (!r || listen_fd < 0 || tag < 0 || tag >= 64) return -EINVAL;
  if (tag >= r->listener_count) r->listener_count = tag + 1;
  r->listeners[tag] = listen_fd;
  return arm_accept(r, tag) ? 0 : -EBUSY;
}

JNIEXPORT jlong JNICALL Java_com_quendo_jni_UringLoopJni_sendNative(JNIEnv* env, jclass, jlong ring, jint slot,
                                                                     jbyteArray buf, jint off, jint len) {
  ring_t* r = as_ring(ring);
  if (!r) return -EINVAL;
  slot_t* s = open_slot_at(r, slot);
  if (!s) return -EBADF;
  if (!buf || off < 0 || len < 0 || off > env->GetArrayLength(buf) - len) return -EINVAL;
  // The caller queues nothing behind a file until the file is out.
  if (s->file_fd >= 0) return -EINVAL;
  if (len > 0) {
    // While a send is in the kernel its bytes stay put: new ones go behind it.
    out_buffer& into = s->sending ? s->queued : s->flight;
    if (!into.grow(static_cast<size_t>(len))) return -ENOMEM;
    env->GetByteArrayRegion(buf, off, len, reinterpret_cast<jbyte*>(into.data + into.len));
    into.len += static_cast<size_t>(len);
    if (!s->sending && !submit_flight(r, static_cast<uint32_t>(slot))) return -EBUSY;
  }
  return static_cast<jlong>(s->flight.len - s->flight_off + s->queued.len);
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_UringLoopJni_sendFileNative(JNIEnv* env, jclass, jlong ring, jint slot,
                                                                        jbyteArray head, jint head_off,
                                                                        jint head_len, jint file_fd, jlong offset,
                                                                        jlong count) {
  ring_t* r = as_ring(ring);
  slot_t* s = r ? open_slot_at(r, slot) : nullptr;
  bool head_ok = head && head_off >= 0 && head_len >= 0 && head_off <= env->GetArrayLength(head) - head_len;
  if (!s || s->file_fd >= 0 || offset < 0 || count < 0 || !head_ok) {
    if (file_fd >= 0) close(file_fd);
    return s ? -EINVAL : -EBADF;
  }
  auto id = static_cast<uint32_t>(slot);
  s->file_fd = file_fd;
  s->file_at = static_cast<off_t>(offset);
  s->file_left = static_cast<size_t>(count);
  bool idle = !s->sending && !s->polling && s->queued.len == 0;
  if (!idle) {
    // Behind the output in the kernel: the head joins what is queued, the file follows.
    out_buffer& into = s->sending ? s->queued : s->flight;
    if (!into.grow(static_cast<size_t>(head_len))) return -ENOMEM;
    env->GetByteArrayRegion(head, head_off, head_len, reinterpret_cast<jbyte*>(into.data + into.len));
    into.len += static_cast<size_t>(head_len);
    return 0;
  }
  // Nothing waits before it: the head and the file's first part go at once,
  // as the epoll loops send them, and only what the socket does not take
  // waits in the ring.
  jbyte stack_head[4096];
  if (head_len > 0) {
    if (!s->flight.grow(static_cast<size_t>(head_len))) return -ENOMEM;
    jbyte* at = head_len <= static_cast<jint>(sizeof(stack_head)) ? stack_head
                                                                   : reinterpret_cast<jbyte*>(s->flight.data);
    env->GetByteArrayRegion(head, head_off, head_len, at);
    ssize_t n;
    do {
      n = send(s->fd, at, static_cast<size_t>(head_len), MSG_NOSIGNAL | MSG_MORE);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno != EAGAIN) return -errno;
    size_t sent = n < 0 ? 0 : static_cast<size_t>(n);
    if (sent < static_cast<size_t>(head_len)) {
      if (at != reinterpret_cast<jbyte*>(s->flight.data)) memcpy(s->flight.data, at, static_cast<size_t>(head_len));
      s->flight.len = static_cast<size_t>(head_len);
      s->flight_off = sent;
      return submit_flight(r, id) ? 0 : -EBUSY;
    }
  }
  int err = 0;
  switch (send_file_part(r, id, &err)) {
    case out_state::kDone:
      return 1;
    case out_state::kBusy:
      return 0;
    case out_state::kFailed:
      break;
  }
  return err;
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_UringLoopJni_receiveNative(JNIEnv*, jclass, jlong ring, jint slot,
                                                                       jboolean on) {
  ring_t* r = as_ring(ring);
  slot_t* s = r ? open_slot_at(r, slot) : nullptr;
  if (!s) return -EBADF;
  s->recv_wanted = on;
  if (on && !s->receiving) return arm_recv(r, static_cast<uint32_t>(slot)) ? 0 : -EBUSY;
  if (!on && s->receiving) cancel(r, user_data(kOpRecv, static_cast<uint32_t>(slot)));
  return 0;
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_UringLoopJni_closeWriteNative(JNIEnv*, jclass, jlong ring, jint slot) {
  ring_t* r = as_ring(ring);
  slot_t* s = r ? open_slot_at(r, slot) : nullptr;
  if (!s) return -EBADF;
  return shutdown(s->fd, SHUT_WR) == 0 ? 0 : -errno;
}

JNIEXPORT void JNICALL Java_com_quendo_jni_UringLoopJni_closeNative(JNIEnv*, jclass, jlong ring, jint slot) {
  ring_t* r = as_ring(ring);
  if (r && open_slot_at(r, slot)) close_slot(r, static_cast<uint32_t>(slot));
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_UringLoopJni_waitNative(JNIEnv* env, jclass, jlong ring, jint timeout_ms,
                                                                    jlongArray events, jbyteArray data) {
  ring_t* r = as_ring(ring);
  if (!r || !events || !data) return -1;
  jint event_cap = env->GetArrayLength(events);
  if (event_cap > 4096) event_cap = 4096;
  jlong out[4096];
  harvest_t h{env, out, event_cap, 0, data, env->GetArrayLength(data), 0};

  publish(r);
  unsigned cq_head = *r->cq_head;
  bool ready = load_acquire(r->cq_tail) != cq_head;
  unsigned wait_for = ready || timeout_ms <= 0 ? 0 : 1;
  if (r->to_submit > 0 || wait_for > 0 || r->defer_taskrun) {
    __kernel_timespec ts{timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
    io_uring_getevents_arg arg;
    memset(&arg, 0, sizeof(arg));
    arg.sigmask_sz = _NSIG / 8;
    arg.ts = reinterpret_cast<uint64_t>(&ts);
    unsigned flags = IORING_ENTER_EXT_ARG | (wait_for || r->defer_taskrun ? IORING_ENTER_GETEVENTS : 0);
    int n = sys_enter(r->fd, r->to_submit, wait_for, flags, &arg, sizeof(arg));
    if (n >= 0) {
      r->to_submit -= static_cast<unsigned>(n) < r->to_submit ? static_cast<unsigned>(n) : r->to_submit;
    } else if (errno == ETIME || errno == EINTR || errno == EAGAIN || errno == EBUSY) {
      // Nothing came in time, or the completions must be reaped before more can be submitted.
    } else {
      return -1;
    }
  }
  close_submitted(r);
  unsigned tail = load_acquire(r->cq_tail);
  while (cq_head != tail) {
    if (!take(r, h, &r->cqes[cq_head & r->cq_mask])) break;
    cq_head++;
  }
  store_release(r->cq_head, cq_head);
  publish_buffers(r);
  if (h.count > 0) env->SetLongArrayRegion(events, 0, h.count, out);
  return h.count;
}

JNIEXPORT void JNICALL Java_com_quendo_jni_UringLoopJni_wakeNative(JNIEnv*, jclass, jlong ring) {
  ring_t* r = as_ring(ring);
  if (!r) return;
  uint64_t one = 1;
  while (write(r->wake_fd, &one, sizeof(one)) < 0 && errno == EINTR) {
  }
}

JNIEXPORT jint JNICALL Java_com_quendo_jni_UringLoopJni_slotsNative(JNIEnv*, jclass, jlong ring) {
  ring_t* r = as_ring(ring);
  return r ? r->used_slots : -1;
}

JNIEXPORT void JNICALL Java_com_quendo_jni_UringLoopJni_freeNative(JNIEnv*, jclass, jlong ring) {
  ring_t* r = as_ring(ring);
  if (!r) return;
  for (size_t id = 0; id < r->slots.size(); id++) close_slot(r, static_cast<uint32_t>(id));
  // The kernel may still hold sends from the slots' buffers and receives
  // bound to the provided ones: cancel everything and reap, bounded, before
  // any of that memory goes.
  io_uring_sqe* sqe = next_sqe(r);
  if (sqe) {
    sqe->opcode = IORING_OP_ASYNC_CANCEL;
    sqe->fd = -1;
    sqe->cancel_flags = IORING_ASYNC_CANCEL_ANY;
    sqe->user_data = user_data(kOpCancel, 0);
  }
  jlong sink[64];
  for (int round = 0; round < 50 && r->used_slots > 0; round++) {
    for (size_t id = 0; id < r->slots.size(); id++) close_slot(r, static_cast<uint32_t>(id));
    publish(r);
    __kernel_timespec ts{0, 20 * 1000000L};
    io_uring_getevents_arg arg;
    memset(&arg, 0, sizeof(arg));
    arg.sigmask_sz = _NSIG / 8;
    arg.ts = reinterpret_cast<uint64_t>(&ts);
    int n = sys_enter(r->fd, r->to_submit, 1, IORING_ENTER_GETEVENTS | IORING_ENTER_EXT_ARG, &arg, sizeof(arg));
    if (n > 0) r->to_submit -= static_cast<unsigned>(n) < r->to_submit ? static_cast<unsigned>(n) : r->to_submit;
    unsigned head = *r->cq_head;
    unsigned tail = load_acquire(r->cq_tail);
    for (; head != tail; head++) {
      harvest_t h{nullptr, sink, 64, 0, nullptr, 0, 0};
      take(r, h, &r->cqes[head & r->cq_mask]);
    }
    store_release(r->cq_head, head);
  }
  for (slot_t& s : r->slots) {
    s.flight.release();
    s.queued.release();
  }
  for (int fd : r->closing_fds) close(fd);
  r->closing_fds.clear();
  ring_unmap(r);
  delete r;
}

}  // extern "C"
