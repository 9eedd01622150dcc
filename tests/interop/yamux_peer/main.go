// A test peer for halvarin's multiplexer, built on an independent
// implementation of the same wire format (Debian's hashicorp/yamux).
//
// It serves one TCP connection on loopback, as the multiplexer's server
// ("-mode server": listens on 127.0.0.1:0 and prints "port N") or client
// ("-mode client -addr HOST:PORT"). Every stream it accepts starts with one
// command line; see handle().
//
// That Debian package is a 2019 snapshot with known gaps, worked around here:
//   - after its own FIN a stream's Read returns io.EOF as soon as the buffer
//     is empty, even though the other side may still send: readAfterFIN polls
//     until it has the byte count it was told to expect;
//   - a deadline set while a Read is blocked does not wake it: deadlines are
//     only set before a Read starts;
//   - it cannot send RST on request: RST from this side comes only from a full
//     accept backlog ("-backlog N -noaccept").
package main

import (
	"bufio"
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"strconv"
	"strings"
	"sync"
	"time"

	"github.com/hashicorp/yamux"
)

var (
	results   = map[string]string{}
	resultsMu sync.Mutex
)

func setResult(tag, v string) {
	resultsMu.Lock()
	results[tag] = v
	resultsMu.Unlock()
}

func getResult(tag string) (string, bool) {
	resultsMu.Lock()
	defer resultsMu.Unlock()
	v, ok := results[tag]
	return v, ok
}

func pattern(i int, seed byte) byte { return byte((i*13 + int(seed)) % 251) }

// readLine reads one command line a byte at a time, so nothing after it is consumed.
func readLine(s *yamux.Stream) (string, error) {
	var sb strings.Builder
	b := make([]byte, 1)
	for {
		if _, err := io.ReadFull(s, b); err != nil {
			return "", err
		}
		if b[0] == '\n' {
			return sb.String(), nil
		}
		sb.WriteByte(b[0])
	}
}

// writePattern writes n bytes in chunks of changing size, small and large.
func writePattern(s *yamux.Stream, n int, seed byte) error {
	buf := make([]byte, n)
	for i := range buf {
		buf[i] = pattern(i, seed)
	}
	sizes := []int{1, 7, 1000, 70000, 300000, 13}
	for at, k := 0, 0; at < n; k++ {
		m := sizes[k%len(sizes)]
		if m > n-at {
			m = n - at
		}
		if _, err := s.Write(buf[at : at+m]); err != nil {
			return err
		}
		at += m
	}
	return nil
}

// readAfterFIN reads want bytes after this side has sent FIN (see the package comment).
func readAfterFIN(s *yamux.Stream, want int, seed byte) string {
	buf := make([]byte, 65536)
	got := 0
	deadline := time.Now().Add(20 * time.Second)
	for got < want {
		n, err := s.Read(buf)
		for i := 0; i < n; i++ {
			if buf[i] != pattern(got+i, seed) {
				return fmt.Sprintf("bad byte at %d", got+i)
			}
		}
		got += n
		if err == io.EOF && got < want {
			if time.Now().After(deadline) {
				return fmt.Sprintf("short: %d of %d", got, want)
			}
			time.Sleep(2 * time.Millisecond)
			continue
		}
		if err != nil && err != io.EOF {
			return "error: " + err.Error()
		}
	}
	return "ok"
}

func reply(s *yamux.Stream, text string) {
	s.Write([]byte(text + "\n"))
	s.Close()
}

func handle(sess *yamux.Session, s *yamux.Stream) {
	line, err := readLine(s)
	if err != nil {
		s.Close()
		return
	}
	f := strings.Fields(line)
	if len(f) == 0 {
		s.Close()
		return
	}
	atoi := func(i int) int {
		v, _ := strconv.Atoi(f[i])
		return v
	}
	switch f[0] {
	case "echo": // echo everything, FIN after the peer's FIN
		io.Copy(s, s)
		s.Close()
	case "halfclose": // halfclose TAG N M: send N bytes and FIN first, then take M bytes
		if err := writePattern(s, atoi(2), 1); err != nil {
			setResult(f[1], "write: "+err.Error())
			return
		}
		s.Close()
		setResult(f[1], readAfterFIN(s, atoi(3), 2))
	case "expectreset": // expectreset TAG: say "ready", read until an error, record its text
		s.Write([]byte("ready\n"))
		s.SetReadDeadline(time.Now().Add(20 * time.Second))
		_, err := io.Copy(io.Discard, s)
		if err == nil {
			setResult(f[1], "clean end of stream")
		} else {
			setResult(f[1], err.Error())
		}
	case "result": // result TAG: wait for a recorded result and send it
		for i := 0; i < 2000; i++ {
			if v, ok := getResult(f[1]); ok {
				reply(s, v)
				return
			}
			time.Sleep(10 * time.Millisecond)
		}
		reply(s, "no result")
	case "ping":
		if _, err := sess.Ping(); err != nil {
			reply(s, "err "+err.Error())
		} else {
			reply(s, "ok")
		}
	case "goaway":
		if err := sess.GoAway(); err != nil {
			reply(s, "err "+err.Error())
		} else {
			reply(s, "ok")
		}
	case "tryopen":
		o, err := sess.OpenStream()
		if err != nil {
			reply(s, "err "+err.Error())
			return
		}
		o.Close()
		reply(s, fmt.Sprintf("ok %d", o.StreamID()))
	case "open": // open K SIZE: open K streams, send SIZE bytes on each, expect them echoed
		k, size := atoi(1), atoi(2)
		var wg sync.WaitGroup
		errs := make(chan string, k)
		for i := 0; i < k; i++ {
			wg.Add(1)
			go func(i int) {
				defer wg.Done()
				o, err := sess.OpenStream()
				if err != nil {
					errs <- "open: " + err.Error()
					return
				}
				defer o.Close()
				go writePattern(o, size, byte(i))
				// This side sends no FIN before reading everything back (see the package comment).
				buf := make([]byte, size)
				o.SetReadDeadline(time.Now().Add(20 * time.Second))
				if _, err := io.ReadFull(o, buf); err != nil {
					errs <- fmt.Sprintf("stream %d: %v", o.StreamID(), err)
					return
				}
				for j := range buf {
					if buf[j] != pattern(j, byte(i)) {
						errs <- fmt.Sprintf("stream %d: bad byte at %d", o.StreamID(), j)
						return
					}
				}
			}(i)
		}
		wg.Wait()
		close(errs)
		for e := range errs {
			reply(s, e)
			return
		}
		reply(s, "ok")
	case "close": // end the whole session
		s.Close()
		sess.Close()
	default:
		reply(s, "unknown command")
	}
}

func main() {
	mode := flag.String("mode", "server", "server or client")
	addr := flag.String("addr", "127.0.0.1:0", "address to listen on or dial")
	backlog := flag.Int("backlog", 256, "accept backlog")
	noAccept := flag.Bool("noaccept", false, "never accept streams")
	flag.Parse()

	cfg := yamux.DefaultConfig()
	cfg.AcceptBacklog = *backlog
	cfg.LogOutput = os.Stderr
	cfg.KeepAliveInterval = 200 * time.Millisecond

	var conn net.Conn
	var err error
	if *mode == "server" {
		ln, err := net.Listen("tcp", *addr)
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(2)
		}
		fmt.Printf("port %d\n", ln.Addr().(*net.TCPAddr).Port)
		os.Stdout.Sync()
		conn, err = ln.Accept()
		ln.Close()
	} else {
		conn, err = net.Dial("tcp", *addr)
	}
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(2)
	}
	conn.(*net.TCPConn).SetNoDelay(true)

	var sess *yamux.Session
	if *mode == "server" {
		sess, err = yamux.Server(conn, cfg)
	} else {
		sess, err = yamux.Client(conn, cfg)
	}
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(2)
	}
	if !*noAccept {
		go func() {
			for {
				s, err := sess.AcceptStream()
				if err != nil {
					return
				}
				go handle(sess, s)
			}
		}()
	}
	<-sess.CloseChan()
	w := bufio.NewWriter(os.Stdout)
	fmt.Fprintln(w, "session closed")
	w.Flush()
}
