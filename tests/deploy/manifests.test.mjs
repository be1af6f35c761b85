// The Kubernetes manifests in deploy/, as kustomize would build them, checked
// against the Kubernetes API schemas (bundled by the kubernetes-models
// package, so nothing is fetched) and against what the image and the server
// need: probes on the server's port and paths, the model volume read-only at
// the image's model directory, the image's user, and selectors that meet.
//
//   node tests/deploy/manifests.test.mjs
//
// The npm packages come from tests/node (installed by scripts/setup.sh).
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readdirSync, readFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const requireFromClients = createRequire(path.join(ROOT, "tests/node/package.json"));
const YAML = requireFromClients("yaml");

const BASE = path.join(ROOT, "deploy/kubernetes");
const PREFILLED = path.join(ROOT, "deploy/kubernetes-prefilled-models");
const POSTGRES = path.join(ROOT, "deploy/kubernetes-postgres");

// ---------------------------------------------------------------- schemas

function modelClass(apiVersion, kind) {
  let module;
  try {
    module = requireFromClients(`kubernetes-models/${apiVersion}`);
  } catch {
    return undefined;
  }
  return module[kind];
}

// The schema errors of one object ([] when it is valid).
function schemaErrors(object) {
  const Model = modelClass(object.apiVersion, object.kind);
  if (!Model) return [`no schema for ${object.apiVersion} ${object.kind}`];
  try {
    new Model(object).validate();
    return [];
  } catch (error) {
    return [error.message];
  }
}

// ---------------------------------------------------------------- kustomize

function loadDocuments(file) {
  return YAML.parseAllDocuments(readFileSync(file, "utf8")).map((doc) => {
    assert.equal(doc.errors.length, 0, `${file}: ${doc.errors.join("; ")}`);
    return doc.toJS();
  }).filter((object) => object !== null);
}

// RFC 6902 patches, the operations kustomize's patches use here.
function applyJsonPatch(object, operations) {
  const result = structuredClone(object);
  for (const { op, path: pointer, value } of operations) {
    const keys = pointer.split("/").slice(1).map((k) => k.replace(/~1/g, "/").replace(/~0/g, "~"));
    const last = keys.pop();
    let parent = result;
    for (const key of keys) {
      assert.ok(parent[key] !== undefined, `patch path ${pointer} does not exist`);
      parent = parent[key];
    }
    const index = Array.isArray(parent) ? (last === "-" ? parent.length : Number(last)) : last;
    if (op === "remove" || op === "replace") {
      assert.ok(parent[index] !== undefined, `patch path ${pointer} does not exist`);
    }
    if (op === "remove") {
      Array.isArray(parent) ? parent.splice(index, 1) : delete parent[index];
    } else if (op === "replace") {
      parent[index] = value;
    } else if (op === "add") {
      Array.isArray(parent) ? parent.splice(index, 0, value) : (parent[index] = value);
    } else {
      assert.fail(`patch operation ${op} is not handled here`);
    }
  }
  return result;
}

function matchesTarget(object, target) {
  const [group, version] = object.apiVersion.includes("/") ? object.apiVersion.split("/") : ["", object.apiVersion];
  return (target.kind === undefined || target.kind === object.kind) &&
    (target.name === undefined || target.name === object.metadata?.name) &&
    (target.group === undefined || target.group === group) &&
    (target.version === undefined || target.version === version);
}

function withImage(image, rules) {
  const [name, tag] = image.split(":");
  const rule = rules.find((r) => r.name === name);
  if (!rule) return image;
  return `${rule.newName ?? name}:${rule.newTag ?? tag ?? "latest"}`;
}

function retagImages(object, rules) {
  const pod = object.spec?.template?.spec;
  if (!pod) return object;
  for (const container of [...(pod.initContainers ?? []), ...(pod.containers ?? [])]) {
    container.image = withImage(container.image, rules);
  }
  return object;
}

// What `kubectl kustomize DIR` gives for the features these files use:
// resources (files and directories), images and JSON patches.
function build(dir) {
  const kustomization = YAML.parse(readFileSync(path.join(dir, "kustomization.yaml"), "utf8"));
  const known = new Set(["apiVersion", "kind", "resources", "images", "patches"]);
  for (const key of Object.keys(kustomization)) assert.ok(known.has(key), `${dir}: ${key} is not handled by this test`);
  let objects = [];
  for (const resource of kustomization.resources ?? []) {
    const full = path.join(dir, resource);
    objects.push(...(resource.endsWith(".yaml") ? loadDocuments(full) : build(full)));
  }
  for (const { target, patch } of kustomization.patches ?? []) {
    const operations = YAML.parse(patch);
    let patched = 0;
    objects = objects.map((object) => {
      if (!matchesTarget(object, target)) return object;
      patched++;
      return applyJsonPatch(object, operations);
    });
    assert.ok(patched > 0, `${dir}: a patch matches nothing`);
  }
  return objects.map((object) => retagImages(object, kustomization.images ?? []));
}

// ---------------------------------------------------------------- the image

function dockerfile(setting) {
  return execFileSync("python3", [path.join(ROOT, "deploy/dockerfile_runtime.py"), setting, path.join(ROOT, "Dockerfile")],
    { encoding: "utf8" }).trim().split("\n");
}
const imageEnv = Object.fromEntries(dockerfile("env").map((line) => line.split(/=(.*)/s).slice(0, 2)));
const imageUid = Number(dockerfile("user")[0].split(":")[0]);

// ---------------------------------------------------------------- checks

function find(objects, kind, name) {
  const found = objects.filter((o) => o.kind === kind && (name === undefined || o.metadata.name === name));
  assert.equal(found.length, 1, `expected one ${kind}${name ? ` ${name}` : ""}`);
  return found[0];
}

function selects(selector, labels) {
  return Object.entries(selector.matchLabels ?? selector).every(([k, v]) => labels?.[k] === v);
}

function checkPodSecurity(pod, where) {
  assert.equal(pod.securityContext?.runAsNonRoot, true, `${where}: runAsNonRoot`);
  assert.equal(pod.securityContext?.runAsUser, imageUid, `${where}: runs as the image's user`);
  for (const container of [...(pod.initContainers ?? []), ...pod.containers]) {
    assert.equal(container.securityContext?.allowPrivilegeEscalation, false, `${where} ${container.name}`);
    assert.equal(container.securityContext?.readOnlyRootFilesystem, true, `${where} ${container.name}`);
    const volumes = new Set(pod.volumes.map((v) => v.name));
    for (const mount of container.volumeMounts ?? []) {
      assert.ok(volumes.has(mount.name), `${where} ${container.name}: mount ${mount.name} has no volume`);
    }
    // Uploads and converted audio go to TMPDIR; the root file system is read-only.
    assert.ok((container.volumeMounts ?? []).some((m) => m.mountPath === "/tmp"), `${where} ${container.name}: /tmp`);
    assert.ok(/:[\w.-]+$/.test(container.image) && !container.image.endsWith(":latest"),
      `${where} ${container.name}: image ${container.image} has a pinned tag`);
  }
}

function secretRef(container, name) {
  return (container.env ?? []).find((e) => e.name === name)?.valueFrom?.secretKeyRef;
}

function checkServer(objects, { modelsFrom }) {
  const deployment = find(objects, "Deployment", "orvella");
  const template = deployment.spec.template;
  assert.ok(selects(deployment.spec.selector, template.metadata.labels), "the Deployment selects its pods");
  const pod = template.spec;
  checkPodSecurity(pod, "Deployment");

  const server = pod.containers.find((c) => c.name === "orvella");
  assert.ok(server, "a container named orvella");
  assert.match(server.image, /^orvella:/);
  const http = server.ports.find((p) => p.name === "http");
  assert.equal(http?.containerPort, Number(imageEnv.PORT), "the http port is the image's PORT");
  for (const { env } of [server]) {
    for (const name of ["PORT", "HOST", "MODEL_DIR"]) {
      assert.ok(!(env ?? []).some((e) => e.name === name), `${name} comes from the image`);
    }
  }

  // Prometheus finds the metrics on the http port, readable without a key.
  const annotations = template.metadata.annotations ?? {};
  assert.equal(annotations["prometheus.io/scrape"], "true");
  assert.equal(annotations["prometheus.io/port"], String(http.containerPort));
  assert.equal(annotations["prometheus.io/path"], "/metrics");
  assert.equal((server.env ?? []).find((e) => e.name === "METRICS_PUBLIC")?.value, "true",
    "the scraper needs no API key");
  const keys = (server.env ?? []).find((e) => e.name === "API_KEYS");
  assert.ok(keys?.valueFrom?.secretKeyRef, "API keys come from a Secret, never from the manifest");
  // Jobs in the shared database: its URL from the Secret, never in the file.
  assert.deepEqual(secretRef(server, "JOBS_DB"), { name: "orvella-jobs-db", key: "url" });
  assert.equal(secretRef(server, "PGPASSWORD")?.name, "orvella-jobs-db");

  const probe = (p, pathWanted) => {
    assert.equal(p?.httpGet?.path, pathWanted);
    assert.equal(p.httpGet.port, "http");
  };
  probe(server.startupProbe, "/ready");
  probe(server.readinessProbe, "/ready");
  probe(server.livenessProbe, "/health");
  const startupAllowance = server.startupProbe.periodSeconds * server.startupProbe.failureThreshold;
  assert.ok(startupAllowance >= 120, `start-up allowance ${startupAllowance} s leaves time to load the models`);

  const modelsMount = server.volumeMounts.find((m) => m.name === "models");
  assert.equal(modelsMount?.mountPath, imageEnv.MODEL_DIR, "models mounted at the image's MODEL_DIR");
  assert.equal(modelsMount.readOnly, true, "the server mounts its models read-only");
  const models = pod.volumes.find((v) => v.name === "models");
  if (modelsFrom === "init container") {
    assert.ok(models.emptyDir, "models in a pod-local volume");
    const fetcher = (pod.initContainers ?? []).find((c) => c.name === "get-models");
    assert.ok(fetcher, "an init container fetches the models");
    assert.match(fetcher.image, /^orvella-get-models:/);
    assert.equal(fetcher.args.at(-1), imageEnv.MODEL_DIR, "models fetched into the model directory");
    const mount = fetcher.volumeMounts.find((m) => m.name === "models");
    assert.equal(mount.mountPath, imageEnv.MODEL_DIR);
    assert.notEqual(mount.readOnly, true, "the fetcher writes the models");
  } else {
    assert.equal(pod.initContainers, undefined, "no init container");
    assert.equal(models.persistentVolumeClaim?.readOnly, true, "a pre-filled claim, read-only");
    find(objects, "PersistentVolumeClaim", models.persistentVolumeClaim.claimName);
  }

  // No graceful shutdown in the server: the pre-stop hook holds SIGTERM back
  // until the pod is out of the Service, within the grace period.
  const preStop = server.lifecycle?.preStop?.exec?.command?.join(" ") ?? "";
  const pause = Number(preStop.match(/sleep (\d+)/)?.[1]);
  assert.ok(pause >= 5, "a pre-stop pause");
  assert.ok(pod.terminationGracePeriodSeconds > pause + 60, "a grace period longer than the pause");

  const { requests, limits } = server.resources;
  assert.ok(requests.cpu && requests.memory && limits.memory, "cpu and memory requests, a memory limit");
  const mib = (q) => {
    const [, number, unit] = q.match(/^(\d+)(Mi|Gi)$/) ?? assert.fail(`memory ${q}: write it in Mi or Gi`);
    return Number(number) * (unit === "Gi" ? 1024 : 1);
  };
  assert.ok(mib(limits.memory) >= mib(requests.memory), "memory limit at least the request");

  const service = find(objects, "Service", "orvella");
  assert.ok(selects(service.spec.selector, template.metadata.labels), "the Service selects the pods");
  assert.equal(service.spec.ports[0].targetPort, "http");

  const hpa = find(objects, "HorizontalPodAutoscaler", "orvella");
  assert.deepEqual(hpa.spec.scaleTargetRef, { apiVersion: "apps/v1", kind: "Deployment", name: "orvella" });
  assert.equal(hpa.spec.metrics[0].resource.name, "cpu");
  assert.ok(hpa.spec.minReplicas >= 2, "the disruption budget can let one replica go");

  const pdb = find(objects, "PodDisruptionBudget", "orvella");
  assert.ok(selects(pdb.spec.selector, template.metadata.labels), "the budget covers the pods");
}

// ---------------------------------------------------------------- tests

test("every manifest file of the base is in its kustomization", () => {
  const listed = YAML.parse(readFileSync(path.join(BASE, "kustomization.yaml"), "utf8")).resources.sort();
  const files = readdirSync(BASE).filter((f) => f.endsWith(".yaml") && f !== "kustomization.yaml").sort();
  assert.deepEqual(listed, files);
});

for (const [name, dir, modelsFrom] of [
  ["base (models fetched by an init container)", BASE, "init container"],
  ["pre-filled models volume", PREFILLED, "pre-filled volume"],
  ["bundled PostgreSQL", POSTGRES, "init container"],
]) {
  test(`${name}: every object is valid against the Kubernetes API schemas`, () => {
    const objects = build(dir);
    assert.ok(objects.length >= 4);
    for (const object of objects) {
      assert.deepEqual(schemaErrors(object), [], `${object.kind} ${object.metadata?.name}`);
    }
  });

  test(`${name}: probes, ports, volumes and images fit the image and the server`, () => {
    checkServer(build(dir), { modelsFrom });
  });
}

test("bundled PostgreSQL: server and database meet through one Secret, the password outside the URL", () => {
  const objects = build(POSTGRES);
  const secret = find(objects, "Secret", "orvella-jobs-db");
  const url = new URL(secret.stringData.url);
  assert.equal(url.protocol, "postgresql:");
  assert.equal(url.password, "", "the password is kept out of the URL");
  assert.ok(secret.stringData.password, "the Secret holds the password");

  const database = find(objects, "StatefulSet", "orvella-postgres");
  const service = find(objects, "Service", "orvella-postgres");
  assert.equal(database.spec.replicas, 1);
  assert.equal(database.spec.serviceName, service.metadata.name);
  assert.ok(selects(database.spec.selector, database.spec.template.metadata.labels));
  assert.ok(selects(service.spec.selector, database.spec.template.metadata.labels), "the Service selects the database");
  assert.equal(url.hostname, service.metadata.name, "the URL names the database's Service");
  assert.equal(Number(url.port), service.spec.ports[0].port);

  const pod = database.spec.template.spec;
  const postgres = pod.containers.find((c) => c.name === "postgres");
  const env = Object.fromEntries(postgres.env.map((e) => [e.name, e.value]));
  assert.equal(url.username, env.POSTGRES_USER);
  assert.equal(url.pathname, `/${env.POSTGRES_DB}`);
  assert.deepEqual(secretRef(postgres, "POSTGRES_PASSWORD"), { name: "orvella-jobs-db", key: "password" });
  assert.match(postgres.image, /^postgres:15[\w.-]*$/, "PostgreSQL 15, pinned");
  const data = postgres.volumeMounts.find((m) => m.name === "data");
  assert.ok(env.PGDATA.startsWith(`${data.mountPath}/`), "the data directory below the volume's root");
  assert.ok(database.spec.volumeClaimTemplates.some((t) => t.metadata.name === "data"), "data on a claim");
  const volumes = new Set([...pod.volumes.map((v) => v.name), ...database.spec.volumeClaimTemplates.map((t) => t.metadata.name)]);
  for (const mount of postgres.volumeMounts) assert.ok(volumes.has(mount.name), `mount ${mount.name} has a volume`);
  assert.equal(pod.securityContext.runAsNonRoot, true);
  assert.equal(postgres.securityContext.allowPrivilegeEscalation, false);
  assert.equal(postgres.securityContext.readOnlyRootFilesystem, true);
  assert.equal(postgres.readinessProbe.exec.command[0], "pg_isready");
});

test("the schema validator rejects what the API server would", () => {
  const deployment = find(build(BASE), "Deployment", "orvella");
  const broken = [
    ["port given as text", (d) => { d.spec.template.spec.containers[0].ports[0].containerPort = "9090"; }, /containerPort/],
    ["no selector", (d) => { delete d.spec.selector; }, /selector/],
    ["probe without a port", (d) => { delete d.spec.template.spec.containers[0].readinessProbe.httpGet.port; }, /port/],
    ["volume mount without a path", (d) => { delete d.spec.template.spec.containers[0].volumeMounts[0].mountPath; }, /mountPath/],
  ];
  for (const [what, breakIt, message] of broken) {
    const copy = structuredClone(deployment);
    breakIt(copy);
    const errors = schemaErrors(copy);
    assert.equal(errors.length, 1, what);
    assert.match(errors[0], message, what);
  }
});

test("every shipped configuration runs the measured chunk length", () => {
  const SHIPPED_CHUNK_SECONDS = "60";  // docs/speed.md, "How fast"
  assert.equal(imageEnv.CHUNK_SECONDS, SHIPPED_CHUNK_SECONDS, "the image's environment");
  for (const dir of [BASE, PREFILLED]) {
    const server = find(build(dir), "Deployment", "orvella").spec.template.spec.containers.find((c) => c.name === "orvella");
    const chunk = (server.env ?? []).find((e) => e.name === "CHUNK_SECONDS");
    assert.equal(chunk?.value, SHIPPED_CHUNK_SECONDS, `the Deployment of ${path.basename(dir)}`);
  }
  const runScript = readFileSync(path.join(ROOT, "scripts/run.sh"), "utf8");
  assert.match(runScript, new RegExp(`extra\\+=\\(--chunk-seconds ${SHIPPED_CHUNK_SECONDS}\\)`), "scripts/run.sh");
});
