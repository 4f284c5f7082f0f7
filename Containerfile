# The server, and the probe beside it, statically linked, in an image with
# nothing else in it, for linux/amd64 and linux/arm64. The entrypoint is the
# server; the probe runs with --entrypoint /udp-echo-probe. Build the
# binaries first, then the images:
#   cmake --workflow --preset static
#   cmake --workflow --preset static-arm64
#   podman build --platform linux/amd64 --build-arg VERSION=0.1.0 -t udp-echo:0.1.0-amd64 -f Containerfile .
#   podman build --platform linux/arm64 --build-arg VERSION=0.1.0 \
#       --build-arg BINARY=build/static-arm64/udp-echo \
#       --build-arg PROBE=build/static-arm64/probe/udp-echo-probe -t udp-echo:0.1.0-arm64 -f Containerfile .
# (.ci/image does all of this, and puts both into one image index.)
# It runs as 65532:65532, a numeric user and group, so that a runtime's
# non-root check needs no /etc/passwd, and by default serves port 7777, which
# needs no capability. Give another port as the container's argument:
#   podman run --network host udp-echo:0.1.0-amd64 7777
# The log goes to the container's standard output (podman logs, kubectl logs).
FROM scratch
# The static binaries of the image's architecture, and the CMake project's
# version and the source's address for the labels.
ARG BINARY=build/static/udp-echo
ARG PROBE=build/static/probe/udp-echo-probe
ARG VERSION
ARG SOURCE
LABEL org.opencontainers.image.title="udp-echo" \
      org.opencontainers.image.description="UDP echo server that logs every datagram in hexadecimal" \
      org.opencontainers.image.version="${VERSION}" \
      org.opencontainers.image.licenses="ISC" \
      org.opencontainers.image.source="${SOURCE}"
COPY ${BINARY} /udp-echo
COPY ${PROBE} /udp-echo-probe
USER 65532:65532
EXPOSE 7777/udp
ENTRYPOINT ["/udp-echo"]
CMD ["7777"]
