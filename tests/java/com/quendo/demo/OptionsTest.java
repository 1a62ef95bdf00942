// SPDX-License-Identifier: Apache-2.0
package com.quendo.demo;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import org.junit.jupiter.api.Test;

/**
 * The demo's option parser against its own usage text, which scripts/demo.sh also reads to
 * check a command line before it builds: every option the usage lists is one the parser takes,
 * with a value exactly when the usage shows one, and a number exactly where it shows N.
 */
class OptionsTest {
  /** Each option of the usage with its value's placeholder ("" for a flag), as demo.sh reads them. */
  static Map<String, String> usageOptions() {
    Map<String, String> options = new LinkedHashMap<>();
    Pattern line = Pattern.compile("^  (-\\S.*?)(?:  |$)");
    for (String l : Options.USAGE.split("\n")) {
      Matcher m = line.matcher(l);
      if (!m.find()) {
        continue;
      }
      String[] words = m.group(1).split(" ");
      for (int i = 0; i < words.length; i++) {
        String w = words[i].replaceAll(",$", "");
        if (w.startsWith("--")) {
          options.put(w, i + 1 < words.length && !words[i + 1].startsWith("-") ? words[i + 1] : "");
        }
      }
    }
    return options;
  }

  static String refusal(String... args) {
    try {
      Options.parse(args);
      return null;
    } catch (IllegalArgumentException e) {
      return e.getMessage();
    }
  }

  @Test
  void everyOptionOfTheUsageIsParsedAsTheUsageShowsIt() {
    Map<String, String> options = usageOptions();
    assertTrue(options.size() >= 15, "options read from the usage: " + options);
    List<String> wrong = new ArrayList<>();
    for (Map.Entry<String, String> o : options.entrySet()) {
      String name = o.getKey();
      if (name.equals("--help")) {
        continue;
      }
      String placeholder = o.getValue();
      String alone = refusal(name);
      String withWord = refusal(name, "word");
      if (placeholder.isEmpty()) {
        if (alone != null) {
          wrong.add(name + " is a flag in the usage, but alone it is refused: " + alone);
        }
      } else if (!(name + " wants a value").equals(alone)) {
        wrong.add(name + " takes " + placeholder + " in the usage, but alone it gives: " + alone);
      } else if (placeholder.equals("N") != (withWord != null && withWord.startsWith(name + " wants a whole number"))) {
        wrong.add(name + " " + placeholder + " with a word gives: " + withWord);
      }
      if (withWord != null && withWord.startsWith("unknown option " + name)) {
        wrong.add(name + " is in the usage but unknown to the parser");
      }
    }
    assertEquals(List.of(), wrong);
  }

  @Test
  void refusalsNameTheOptionOrValue() {
    String[][] cases = {
        {"unknown option --bogus", "--bogus"},
        {"unknown option -x", "--port", "0", "-x"},
        {"unexpected argument www (every setting is an option)", "www"},
        {"--tls-port wants a value", "--tls-port"},
        {"--port wants a whole number from -1 to 65535, not \"65536\"", "--port", "65536"},
        {"--threads wants a whole number from 1 to 4096, not \"8x\"", "--threads", "8x"},
        {"--transport is native, jdk, native-vt or jdk-vt, not \"nio\"", "--transport", "nio"},
        {"--cert and --key go together", "--cert", "c.pem"},
        {"nothing to listen on: both ports are -1", "--port", "-1", "--tls-port", "-1"},
    };
    for (String[] c : cases) {
      String[] args = java.util.Arrays.copyOfRange(c, 1, c.length);
      assertEquals(c[0], refusal(args), String.join(" ", args));
    }
  }

  @Test
  void helpStopsTheParseWhereItStands() {
    for (String[] args : new String[][] {{"--help"}, {"-h"}, {"--port", "1", "--help"}, {"-h", "--bogus"}}) {
      Options.HelpRequested help = assertThrows(Options.HelpRequested.class, () -> Options.parse(args));
      assertEquals(Options.USAGE, help.getMessage());
    }
  }
}
