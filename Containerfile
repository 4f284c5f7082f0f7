# The server alone, statically linked, in an image with nothing else in it.
# Build the binary first, then the image:
#   cmake --workflow --preset static
#   podman build -t udp-echo -f Containerfile .
# Run it with the port as its argument:
#   podman run --network host udp-echo 7777
# The log goes to the container's standard output (podman logs, docker logs).
FROM scratch
LABEL org.opencontainers.image.title="udp-echo" \
      org.opencontainers.image.description="UDP echo server that logs every datagram in hexadecimal" \
      org.opencontainers.image.licenses="ISC"
COPY build/static/udp-echo /udp-echo
ENTRYPOINT ["/udp-echo"]
