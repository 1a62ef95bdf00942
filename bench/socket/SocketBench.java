// SPDX-License-Identifier: Apache-2.0
import com.quendo.jni.JniServerSocketImpl;
import com.quendo.jni.JniSocketImpl;
import java.io.IOException;
import java.net.InetSocketAddress;
import java.net.StandardSocketOptions;
import java.nio.ByteBuffer;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;

/**
 * Loopback throughput of readNative/writeNative against the JDK's blocking
 * SocketChannel with direct buffers, both ends of each pair using the same
 * API: 1 KB request/response round trips and bulk 1 MB writes.
 */
public final class SocketBench {
  static final int SMALL = 1024;
  static final int BULK = 1 << 20;

  /** One end of a connection, whatever the API. */
  interface End extends AutoCloseable {
    void write(int n) throws IOException;

    void read(int n) throws IOException;

    @Override
    void close() throws IOException;
  }

  interface Pair {
    End[] open() throws Exception;
  }

  // ---- the natives

  static final class NativeEnd implements End {
    final JniSocketImpl sock = new JniSocketImpl();
    final long h = sock.nativeAllocate();
    final byte[] buf = new byte[BULK];

    public void write(int n) throws IOException {
      int r = sock.writeNative(h, buf, 0, n);
      if (r != n) throw new IOException("write " + r);
    }

    public void read(int n) throws IOException {
      for (int got = 0; got < n; ) {
        int r = sock.readNative(h, buf, 0, n - got, 10000);
        if (r <= 0) throw new IOException("read " + r);
        got += r;
      }
    }

    public void close() {
      sock.nativeClose(h);
      sock.nativeFree(h);
    }
  }

  /** The natives writing from a direct buffer instead of a byte array. */
  static final class NativeNioEnd implements End {
    final NativeEnd end;
    final ByteBuffer direct;

    NativeNioEnd(NativeEnd end) {
      this.end = end;
      this.direct = end.sock.createByteBuffer(BULK);
    }

    public void write(int n) throws IOException {
      int r = end.sock.writeNativeNio(end.h, direct, 0, n);
      if (r != n) throw new IOException("write " + r);
    }

    public void read(int n) throws IOException {
      end.read(n);
    }

    public void close() {
      end.close();
    }
  }

  static End[] nativeNioPair() throws Exception {
    End[] ends = nativePair();
    return new End[] {new NativeNioEnd((NativeEnd) ends[0]), new NativeNioEnd((NativeEnd) ends[1])};
  }

  static End[] nativePair() throws Exception {
    JniServerSocketImpl server = new JniServerSocketImpl();
    long ss = server.bindPort("127.0.0.1", 0);
    server.nativeSetTcpNoDelay(ss, true);
    server.nativeListen(ss, 16);
    NativeEnd client = new NativeEnd();
    NativeEnd accepted = new NativeEnd();
    if (!client.sock.nativeConnect(client.h, "127.0.0.1", server.getLocalPort(ss))) throw new IOException("connect");
    if (!accepted.sock.nativeAccept(ss, accepted.h, new byte[16], new byte[16])) throw new IOException("accept");
    server.closeNative(ss);
    return new End[] {client, accepted};
  }

  // ---- the JDK

  static final class ChannelEnd implements End {
    final SocketChannel ch;
    final ByteBuffer buf = ByteBuffer.allocateDirect(BULK);

    ChannelEnd(SocketChannel ch) {
      this.ch = ch;
    }

    public void write(int n) throws IOException {
      buf.clear().limit(n);
      while (buf.hasRemaining()) ch.write(buf);
    }

    public void read(int n) throws IOException {
      buf.clear().limit(n);
      while (buf.hasRemaining()) {
        if (ch.read(buf) < 0) throw new IOException("end of stream");
      }
    }

    public void close() throws IOException {
      ch.close();
    }
  }

  static End[] channelPair() throws Exception {
    try (ServerSocketChannel server = ServerSocketChannel.open()) {
      server.bind(new InetSocketAddress("127.0.0.1", 0));
      SocketChannel client = SocketChannel.open(server.getLocalAddress());
      SocketChannel accepted = server.accept();
      accepted.setOption(StandardSocketOptions.TCP_NODELAY, true);
      return new End[] {new ChannelEnd(client), new ChannelEnd(accepted)};
    }
  }

  // ---- the workloads: client end [0], echoing or draining server end [1]

  /** Microseconds per 1 KB round trip. */
  static double roundTrips(Pair pair, int count) throws Exception {
    End[] ends = pair.open();
    Thread echo =
        new Thread(
            () -> {
              try {
                for (int i = 0; i < count; i++) {
                  ends[1].read(SMALL);
                  ends[1].write(SMALL);
                }
              } catch (IOException e) {
                throw new RuntimeException(e);
              }
            });
    echo.start();
    long start = System.nanoTime();
    for (int i = 0; i < count; i++) {
      ends[0].write(SMALL);
      ends[0].read(SMALL);
    }
    long ns = System.nanoTime() - start;
    echo.join();
    ends[0].close();
    ends[1].close();
    return ns / 1e3 / count;
  }

  /** MB/s of 1 MB writes drained by the other end. */
  static double bulk(Pair pair, int count) throws Exception {
    End[] ends = pair.open();
    Thread drain =
        new Thread(
            () -> {
              try {
                for (int i = 0; i < count; i++) ends[1].read(BULK);
                ends[1].write(1);
              } catch (IOException e) {
                throw new RuntimeException(e);
              }
            });
    drain.start();
    long start = System.nanoTime();
    for (int i = 0; i < count; i++) ends[0].write(BULK);
    ends[0].read(1);
    long ns = System.nanoTime() - start;
    drain.join();
    ends[0].close();
    ends[1].close();
    return (double) count * BULK / (1 << 20) / (ns / 1e9);
  }

  public static void main(String[] args) throws Exception {
    int rounds = args.length > 0 ? Integer.parseInt(args[0]) : 5;
    int trips = 20000;
    int megabytes = 500;
    Pair natives = SocketBench::nativePair;
    Pair jdk = SocketBench::channelPair;
    Pair nativeNio = SocketBench::nativeNioPair;
    // Warm-up of both paths (JIT, page cache of the socket buffers).
    roundTrips(natives, trips / 4);
    roundTrips(jdk, trips / 4);
    bulk(natives, megabytes / 5);
    bulk(jdk, megabytes / 5);
    bulk(nativeNio, megabytes / 5);
    double bestNativeRt = Double.MAX_VALUE, bestJdkRt = Double.MAX_VALUE;
    double bestNativeBulk = 0, bestJdkBulk = 0, bestNioBulk = 0;
    for (int r = 0; r < rounds; r++) {
      double nRt = roundTrips(natives, trips);
      double jRt = roundTrips(jdk, trips);
      double nB = bulk(natives, megabytes);
      double jB = bulk(jdk, megabytes);
      double nioB = bulk(nativeNio, megabytes);
      System.out.printf(
          "round %d: 1KB round trip native %.2f us, jdk %.2f us;"
              + " 1MB bulk native %.0f MB/s, native direct %.0f MB/s, jdk %.0f MB/s%n",
          r, nRt, jRt, nB, nioB, jB);
      bestNioBulk = Math.max(bestNioBulk, nioB);
      bestNativeRt = Math.min(bestNativeRt, nRt);
      bestJdkRt = Math.min(bestJdkRt, jRt);
      bestNativeBulk = Math.max(bestNativeBulk, nB);
      bestJdkBulk = Math.max(bestJdkBulk, jB);
    }
    System.out.printf(
        "best: 1KB round trip native %.2f us vs jdk %.2f us (jdk/native %.2f)%n",
        bestNativeRt, bestJdkRt, bestJdkRt / bestNativeRt);
    System.out.printf(
        "best: 1MB bulk native %.0f MB/s vs jdk %.0f MB/s (native/jdk %.2f)%n",
        bestNativeBulk, bestJdkBulk, bestNativeBulk / bestJdkBulk);
    System.out.printf(
        "best: 1MB bulk native from a direct buffer (writeNativeNio) %.0f MB/s (native/jdk %.2f)%n",
        bestNioBulk, bestNioBulk / bestJdkBulk);
  }
}
