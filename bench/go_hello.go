// The Go reference of bench/frame-load: net/http answering GET / with
// "Hello, World!" after writing the same audit record the API writes, to
// the same syslog socket, before the reply.
// Usage: go run go_hello.go 127.0.0.1:PORT SOCKET
package main

import (
	"fmt"
	"net"
	"net/http"
	"os"
	"time"
)

func main() {
	trail, err := net.Dial("unixgram", os.Args[2])
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	pid := os.Getpid()
	http.HandleFunc("/", func(w http.ResponseWriter, r *http.Request) {
		host, _, _ := net.SplitHostPort(r.RemoteAddr)
		now := time.Now()
		record := fmt.Sprintf("<6>%s Quillon-API[%d]: %s Recieved request from: %s\n",
			now.Format("Jan _2 15:04:05"), pid, now.Format("2006/01/02 15:04:05"), host)
		if _, err := trail.Write([]byte(record)); err != nil {
			http.Error(w, "audit", http.StatusInternalServerError)
			return
		}
		w.Header().Set("Content-Type", "text/plain; charset=UTF-8")
		w.Write([]byte("Hello, World!"))
	})
	fmt.Println("server started")
	if err := http.ListenAndServe(os.Args[1], nil); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
}
