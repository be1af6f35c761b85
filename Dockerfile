# syntax=docker/dockerfile:1
# Orvella server image: docker build -t orvella . (see deploy/README.md).
# The install steps of both stages are scripts/install-deps.sh's, the same
# ones scripts/setup.sh runs on a machine set up by hand for the server.

FROM debian:12 AS build
WORKDIR /src
COPY scripts/install-deps.sh scripts/
RUN scripts/install-deps.sh server-packages onnxruntime
COPY . .
RUN cmake -S . -B /build -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVELLA_TESTS=OFF -DORVELLA_BENCH=OFF \
 && cmake --build /build --target orvella \
 && scripts/install-deps.sh runtime-files /runtime /build/orvella

# The model fetcher for a Kubernetes init container (or a one-off docker run):
# docker build --target get-models -t orvella-get-models .
FROM debian:12-slim AS get-models
RUN --mount=type=bind,source=scripts/install-deps.sh,target=/tmp/install-deps.sh \
    /tmp/install-deps.sh fetch-packages runtime-user writable-models
COPY scripts/get-models.sh scripts/models.tsv /opt/orvella/scripts/
USER 10001:10001
ENTRYPOINT ["/opt/orvella/scripts/get-models.sh"]
CMD ["/models"]

# The server; the last stage, so a plain docker build makes this one.
FROM debian:12-slim AS runtime
RUN --mount=type=bind,source=scripts/install-deps.sh,target=/tmp/install-deps.sh \
    /tmp/install-deps.sh runtime-packages runtime-user
COPY --from=build /runtime/ /
ENV FFMPEG=/usr/bin/ffmpeg \
    MODEL_DIR=/models \
    DATA_DIR=/var/lib/orvella \
    HOST=0.0.0.0 \
    PORT=9090 \
    ORT_DYLIB_PATH=/usr/local/lib/libonnxruntime.so \
    NO_COLOR=1
USER 10001:10001
EXPOSE 9090
# The image has no HTTP client; bash's /dev/tcp asks GET /health directly.
HEALTHCHECK --interval=30s --timeout=5s --start-period=60s --retries=3 \
  CMD ["bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/${PORT} && printf 'GET /health HTTP/1.1\\r\\nHost: localhost\\r\\nConnection: close\\r\\n\\r\\n' >&3 && IFS= read -r -t 4 status <&3 && [[ $status == 'HTTP/1.1 200'* ]]"]
# tini passes SIGTERM on (as process 1 the server itself would never see it).
ENTRYPOINT ["/usr/bin/tini", "--", "/usr/local/bin/orvella"]
