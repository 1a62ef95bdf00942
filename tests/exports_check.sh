#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# exports_check.sh LIBDIR [OTHER-LIBDIR]: each library exports exactly its JNI entry points and
# the plain functions meant for other units; a stray symbol fails the check. With OTHER-LIBDIR
# (another CPU's build), each library there must export the same names as its namesake here.
set -u
dir=$1
other=${2:-}
runtime='JNI_OnLoad|std_ops|std_init|std_accept|std_close_ss|conn_close|poll_read|poll_write|qel_malloc|qel_free|halverin_throw_exception|halverin_printf_exception|halverin_get_utf|halverin_get_byte_array_region|halverin_set_byte_array_region'
os="Java_com_quendo_.*|Agent_OnLoad|crc64_generate|crc64_generate_bytes|symbol_table_create|symbol_table_add|profile_create|profile_add_stack|profile_clear|profile_display|jvmti_can_reload_native|jvmti_reload_native|$runtime"
ssl="Java_com_quendo_vfs_OpenSSL(Client)?Factory_.*|Java_com_quendo_vfs_OpenSSLConfigExt_.*|Java_com_quendo_vfs_RingTlsJni_.*|ssl_ops|quendo_ssl_npn_register_server|quendo_ssl_npn_register_client|quendo_ssl_npn_get_protocol|$runtime"
status=0
check() {
  local lib=$1 allowed=$2
  local syms
  syms=$(nm -D --defined-only "$dir/$lib" | awk '{print $3}' | grep -v -E '^(_init|_fini|_edata|_end|__bss_start)$' | grep -v '@')
  local bad
  bad=$(printf '%s\n' "$syms" | grep -v -E "^($allowed)$" || true)
  if [ -n "$bad" ]; then
    echo "$lib exports unexpected symbols:"
    printf '  %s\n' $bad
    status=1
  fi
  for s in std_ops qel_malloc halverin_throw_exception poll_read; do
    printf '%s\n' "$syms" | grep -q -x "$s" || { echo "$lib lacks $s"; status=1; }
  done
  echo "$lib: $(printf '%s\n' "$syms" | grep -c .) symbols"
}
check libhalverin.so "$os"
check libhalverinssl_npn.so "$ssl"
check libhalverinssl.so "$ssl"
if nm -D "$dir/libhalverin.so" | grep -q -E ' U (SSL_|OPENSSL_)'; then
  echo "libhalverin.so must not use OpenSSL"
  status=1
fi
# ISA-L is opened at run time when present: the library neither names one of
# its symbols nor needs it to load.
if nm -D "$dir/libhalverin.so" | grep -q -E ' (crc(16|32|64)_[a-z0-9_]*(norm|refl|ieee|iscsi|gzip)[a-z0-9_]*|isal_[a-z0-9_]*)$'; then
  echo "libhalverin.so must not import or export ISA-L symbols"
  status=1
fi
if readelf -d "$dir/libhalverin.so" | grep -q 'NEEDED.*libisal'; then
  echo "libhalverin.so must load without libisal"
  status=1
fi
if [ -n "$other" ]; then
  for lib in libhalverin.so libhalverinssl_npn.so libhalverinssl.so; do
    if diff <(nm -D --defined-only "$dir/$lib" | awk '{print $3}' | sort) \
      <(nm -D --defined-only "$other/$lib" | awk '{print $3}' | sort) >/dev/null; then
      echo "$lib: the same exports as $other/$lib"
    else
      echo "$lib exports differ from $other/$lib:"
      diff <(nm -D --defined-only "$dir/$lib" | awk '{print $3}' | sort) \
        <(nm -D --defined-only "$other/$lib" | awk '{print $3}' | sort) | sed 's/^/  /'
      status=1
    fi
  done
fi
exit $status
