// SPDX-License-Identifier: Apache-2.0
package com.quendo.config;

/** A configuration the native layer cannot use (bad key, certificate, cipher list, ...). */
public class ConfigException extends RuntimeException {
  public ConfigException(String message) {
    super(message);
  }
}
