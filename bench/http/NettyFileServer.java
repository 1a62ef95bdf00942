// SPDX-License-Identifier: Apache-2.0
import io.netty.bootstrap.ServerBootstrap;
import io.netty.buffer.Unpooled;
import io.netty.channel.ChannelFuture;
import io.netty.channel.ChannelFutureListener;
import io.netty.channel.ChannelHandlerContext;
import io.netty.channel.ChannelInitializer;
import io.netty.channel.ChannelOption;
import io.netty.channel.ChannelPipeline;
import io.netty.channel.DefaultFileRegion;
import io.netty.channel.EventLoopGroup;
import io.netty.channel.SimpleChannelInboundHandler;
import io.netty.channel.nio.NioEventLoopGroup;
import io.netty.channel.socket.SocketChannel;
import io.netty.channel.socket.nio.NioServerSocketChannel;
import io.netty.handler.codec.http.DefaultFullHttpResponse;
import io.netty.handler.codec.http.DefaultHttpResponse;
import io.netty.handler.codec.http.FullHttpResponse;
import io.netty.handler.codec.http.HttpChunkedInput;
import io.netty.handler.codec.http.HttpHeaderNames;
import io.netty.handler.codec.http.HttpHeaderValues;
import io.netty.handler.codec.http.HttpObjectAggregator;
import io.netty.handler.codec.http.HttpRequest;
import io.netty.handler.codec.http.FullHttpRequest;
import io.netty.handler.codec.http.HttpResponse;
import io.netty.handler.codec.http.HttpResponseStatus;
import io.netty.handler.codec.http.HttpServerCodec;
import io.netty.handler.codec.http.HttpUtil;
import io.netty.handler.codec.http.HttpVersion;
import io.netty.handler.codec.http.LastHttpContent;
import io.netty.handler.ssl.ApplicationProtocolConfig;
import io.netty.handler.ssl.OpenSsl;
import io.netty.handler.ssl.SslContext;
import io.netty.handler.ssl.SslContextBuilder;
import io.netty.handler.ssl.SslProvider;
import io.netty.handler.stream.ChunkedFile;
import io.netty.handler.stream.ChunkedWriteHandler;
import java.io.File;
import java.io.RandomAccessFile;

/**
 * A static-file server on Netty 4.1 for the HTTP benchmarks: the NIO transport,
 * zero-copy file regions on plain connections, chunked files over TLS, and
 * OpenSSL through netty-tcnative when it loads.
 * Usage: NettyFileServer DIR PLAIN_PORT TLS_PORT CERT KEY THREADS
 */
public final class NettyFileServer {
  public static void main(String[] args) throws Exception {
    File root = new File(args[0]).getCanonicalFile();
    int plainPort = Integer.parseInt(args[1]);
    int tlsPort = Integer.parseInt(args[2]);
    int threads = Integer.parseInt(args[5]);
    SslProvider provider = OpenSsl.isAvailable() ? SslProvider.OPENSSL : SslProvider.JDK;
    SslContext ssl = SslContextBuilder.forServer(new File(args[3]), new File(args[4]))
        .sslProvider(provider)
        .applicationProtocolConfig(new ApplicationProtocolConfig(
            ApplicationProtocolConfig.Protocol.ALPN,
            ApplicationProtocolConfig.SelectorFailureBehavior.NO_ADVERTISE,
            ApplicationProtocolConfig.SelectedListenerFailureBehavior.ACCEPT, "http/1.1"))
        .build();
    System.out.println("netty tls provider: " + provider
        + (OpenSsl.isAvailable() ? " " + OpenSsl.versionString() : " (" + OpenSsl.unavailabilityCause() + ")"));
    EventLoopGroup boss = new NioEventLoopGroup(1);
    EventLoopGroup workers = new NioEventLoopGroup(threads);
    ChannelFuture plain = bind(boss, workers, plainPort, root, null);
    ChannelFuture tls = bind(boss, workers, tlsPort, root, ssl);
    System.out.println("netty listening on " + plainPort + " and " + tlsPort);
    plain.channel().closeFuture().sync();
    tls.channel().closeFuture().sync();
  }

  private static ChannelFuture bind(EventLoopGroup boss, EventLoopGroup workers, int port,
      File root, SslContext ssl) throws InterruptedException {
    ServerBootstrap b = new ServerBootstrap();
    b.group(boss, workers).channel(NioServerSocketChannel.class)
        .option(ChannelOption.SO_BACKLOG, 1024)
        .childOption(ChannelOption.TCP_NODELAY, true)
        .childHandler(new ChannelInitializer<SocketChannel>() {
          @Override
          protected void initChannel(SocketChannel ch) {
            ChannelPipeline p = ch.pipeline();
            if (ssl != null) {
              p.addLast(ssl.newHandler(ch.alloc()));
            }
            p.addLast(new HttpServerCodec());
            p.addLast(new HttpObjectAggregator(65536));
            p.addLast(new ChunkedWriteHandler());
            p.addLast(new FileHandler(root, ssl != null));
          }
        });
    return b.bind("127.0.0.1", port).sync();
  }

  private static final class FileHandler extends SimpleChannelInboundHandler<FullHttpRequest> {
    private final File root;
    private final boolean tls;

    FileHandler(File root, boolean tls) {
      this.root = root;
      this.tls = tls;
    }

    @Override
    protected void channelRead0(ChannelHandlerContext ctx, FullHttpRequest req) throws Exception {
      boolean keepAlive = HttpUtil.isKeepAlive(req);
      String path = req.uri();
      int q = path.indexOf('?');
      if (q >= 0) {
        path = path.substring(0, q);
      }
      File f = path.contains("..") ? null : new File(root, path);
      if (f == null || !f.isFile()) {
        FullHttpResponse r = new DefaultFullHttpResponse(HttpVersion.HTTP_1_1,
            HttpResponseStatus.NOT_FOUND, Unpooled.copiedBuffer("404\n".getBytes()));
        r.headers().set(HttpHeaderNames.CONTENT_LENGTH, 4);
        finish(ctx.writeAndFlush(r), keepAlive);
        return;
      }
      RandomAccessFile raf = new RandomAccessFile(f, "r");
      long length = raf.length();
      HttpResponse r = new DefaultHttpResponse(HttpVersion.HTTP_1_1, HttpResponseStatus.OK);
      r.headers().set(HttpHeaderNames.CONTENT_LENGTH, length);
      r.headers().set(HttpHeaderNames.CONTENT_TYPE, "application/octet-stream");
      if (!keepAlive) {
        r.headers().set(HttpHeaderNames.CONNECTION, HttpHeaderValues.CLOSE);
      }
      ctx.write(r);
      ChannelFuture last;
      if (tls) {
        last = ctx.writeAndFlush(new HttpChunkedInput(new ChunkedFile(raf, 0, length, 16384)));
      } else {
        ctx.write(new DefaultFileRegion(raf.getChannel(), 0, length));
        last = ctx.writeAndFlush(LastHttpContent.EMPTY_LAST_CONTENT);
      }
      finish(last, keepAlive);
    }

    private static void finish(ChannelFuture f, boolean keepAlive) {
      if (!keepAlive) {
        f.addListener(ChannelFutureListener.CLOSE);
      }
    }

    @Override
    public void exceptionCaught(ChannelHandlerContext ctx, Throwable cause) {
      ctx.close();
    }
  }
}
