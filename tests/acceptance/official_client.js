// What a Cumulocity user or application does with the official client against a device the
// connector onboarded. Reads its settings as JSON on standard input (baseUrl, tenant, user,
// password, device, children, setpoint, position, childAlarm); prints one JSON line with what
// the driver checks next. Any client exception, unexpected status or mismatch ends it with
// exit status 1 and the reason on standard error.
'use strict';

const assert = require('node:assert/strict');
const { Client, BasicAuth } = require('@c8y/client');

let requests = 0;

function readStdin() {
  return new Promise((resolve, reject) => {
    let text = '';
    process.stdin.setEncoding('utf8');
    process.stdin.on('data', chunk => { text += chunk; });
    process.stdin.on('end', () => resolve(JSON.parse(text)));
    process.stdin.on('error', reject);
  });
}

// Every call goes through here: the status must be the one expected, and a rejected call is
// a failure unless that status was expected.
async function expectStatus(status, what, call) {
  requests += 1;
  let result;
  try {
    result = await call();
  } catch (error) {
    const got = error && error.res ? error.res.status : undefined;
    if (got === status) {
      return error;
    }
    throw new Error(`${what}: client failed (status ${got}): ${JSON.stringify(error && error.data || String(error))}`);
  }
  const got = result.res ? result.res.status : 200;
  assert.equal(got, status, `${what}: status ${got}, expected ${status}`);
  return result;
}

const sleep = ms => new Promise(resolve => setTimeout(resolve, ms));

async function main() {
  const cfg = await readStdin();
  const started = new Date(Date.now() - 3600 * 1000).toISOString();
  const later = new Date(Date.now() + 3600 * 1000).toISOString();

  // A user logs in as applications do: basic authentication, then the current tenant.
  const client = await Client.authenticate({ tenant: cfg.tenant, user: cfg.user, password: cfg.password },
    cfg.baseUrl);
  requests += 1;
  assert.equal(client.core.tenant, cfg.tenant);
  const wrong = new Client(new BasicAuth({ tenant: cfg.tenant, user: cfg.user, password: cfg.password + '-' }),
    cfg.baseUrl);
  await expectStatus(401, 'wrong password', () => wrong.inventory.list());

  // Look-up by external id.
  const identity = await expectStatus(200, 'identity of the device',
    () => client.identity.detail({ type: 'c8y_Serial', externalId: cfg.device }));
  const deviceId = identity.data.managedObject.id;
  const missing = await expectStatus(404, 'unknown external id',
    () => client.identity.detail({ type: 'c8y_Serial', externalId: cfg.device + '-missing' }));
  assert.match(missing.data.error, /Not Found/);
  const ids = await expectStatus(200, 'external ids of the device', () => client.identity.list(deviceId));
  assert.ok(ids.data.some(x => x.externalId === cfg.device && x.type === 'c8y_Serial'));
  await expectStatus(409, 'second binding of the external id', () => client.identity.create({
    type: 'c8y_Serial', externalId: cfg.device, managedObject: { id: deviceId } }));

  // Fragments of the main device.
  const device = (await expectStatus(200, 'main device', () => client.inventory.detail(deviceId))).data;
  assert.ok('c8y_IsDevice' in device, 'c8y_IsDevice');
  assert.equal(device.owner, `device_${cfg.device}`);
  assert.deepEqual(device.c8y_Position, cfg.position);
  assert.ok(device.c8y_SupportedOperations.includes('c8y_SetNebValue'), 'c8y_SetNebValue supported');
  assert.ok(device.nebWritableItems.items.some(item => item.id === cfg.setpoint.target), 'writable setpoint');
  // owner is read-only, also for an admin.
  const kept = await expectStatus(200, 'update of the owner',
    () => client.inventory.update({ id: deviceId, owner: 'someone-else', neb_Acceptance: { run: 1 } }));
  assert.equal(kept.data.owner, `device_${cfg.device}`);
  assert.deepEqual(kept.data.neb_Acceptance, { run: 1 });
  const devices = await expectStatus(200, 'count of devices',
    () => client.inventory.count({ fragmentType: 'c8y_IsDevice' }));
  assert.equal(devices.data, cfg.children.length + 1);

  // Child devices, page by page.
  const first = await expectStatus(200, 'child devices, page 1',
    () => client.inventory.childDevicesList(deviceId, { pageSize: 5, withTotalPages: true }));
  assert.equal(first.data.length, 5);
  assert.equal(first.paging.totalPages, Math.ceil(cfg.children.length / 5));
  const second = await expectStatus(200, 'child devices, page 2', () => first.paging.next());
  assert.equal(second.data.length, cfg.children.length - 5);
  const third = await expectStatus(200, 'child devices, page 3', () => second.paging.next());
  assert.equal(third.data.length, 0);
  const back = await expectStatus(200, 'child devices, back to page 1', () => second.paging.prev());
  assert.deepEqual(back.data.map(c => c.id), first.data.map(c => c.id));
  const children = first.data.concat(second.data);
  for (const child of cfg.children) {
    const found = await expectStatus(200, `identity of ${child.externalId}`,
      () => client.identity.detail({ type: 'c8y_Serial', externalId: child.externalId }));
    const listed = children.find(c => c.id === found.data.managedObject.id);
    assert.ok(listed, `${child.externalId} is a child device of the main device`);
    assert.equal(listed.name, child.name);
    assert.equal(listed.type, child.type);
    assert.deepEqual(listed.c8y_RequiredAvailability, { responseInterval: 60 });
    child.id = listed.id;
  }

  // Measurements with filters.
  const measured = cfg.children[0];
  const values = await expectStatus(200, 'measurements of a child', () => client.measurement.list({
    source: measured.id, dateFrom: started, dateTo: later, valueFragmentType: measured.item,
    revert: true, pageSize: 2000 }));
  assert.ok(values.data.length >= 1, 'a measurement of the child');
  assert.deepEqual(values.data[0][measured.item][measured.item], { value: measured.value });
  const single = await expectStatus(200, 'one measurement', () => client.measurement.detail(values.data[0].id));
  assert.equal(single.data.id, values.data[0].id);
  const future = await expectStatus(200, 'measurements after now', () => client.measurement.list({
    source: measured.id, dateFrom: later, dateTo: new Date(Date.now() + 7200 * 1000).toISOString() }));
  assert.equal(future.data.length, 0);
  await expectStatus(422, 'measurement with a text value', () => client.measurement.create({
    source: { id: measured.id }, type: 'neb_Text', time: new Date().toISOString(),
    neb_Text: { T: { value: 'warm' } } }));

  // Events with filters: the connector's location update.
  const events = await expectStatus(200, 'location events', () => client.event.list({
    source: deviceId, type: 'c8y_LocationUpdate', dateFrom: started, dateTo: later, pageSize: 10 }));
  assert.ok(events.data.length >= 1, 'a location event');
  assert.deepEqual(events.data[0].c8y_Position, cfg.position);
  const located = await expectStatus(200, 'events with c8y_Position of the device tree', () => client.event.list({
    source: deviceId, withSourceDevices: true, fragmentType: 'c8y_Position' }));
  assert.ok(located.data.every(e => 'c8y_Position' in e));

  // Alarms: the one the connector raised on a child, found from the main device.
  const alarms = await expectStatus(200, 'active alarms of the device tree', () => client.alarm.list({
    source: deviceId, withSourceDevices: true, status: 'ACTIVE', severity: cfg.childAlarm.severity,
    dateFrom: started, dateTo: later }));
  const alarm = alarms.data.find(a => a.type === cfg.childAlarm.type);
  assert.ok(alarm, `alarm ${cfg.childAlarm.type} raised on a child`);
  assert.equal(alarm.text, cfg.childAlarm.text);
  assert.equal(alarm.source.id, cfg.children.find(c => c.externalId === cfg.childAlarm.child).id);
  const active = await expectStatus(200, 'count of active alarms', () => client.alarm.count({ status: 'ACTIVE' }));
  assert.ok(active.data >= 1);
  const acknowledged = await expectStatus(200, 'acknowledge the alarm',
    () => client.alarm.update({ id: alarm.id, status: 'ACKNOWLEDGED' }));
  assert.equal(acknowledged.data.status, 'ACKNOWLEDGED');
  const open = await expectStatus(200, 'alarms not cleared', () => client.alarm.list({
    source: alarm.source.id, status: 'ACTIVE,ACKNOWLEDGED' }));
  assert.ok(open.data.some(a => a.id === alarm.id && a.status === 'ACKNOWLEDGED'));
  const cleared = await expectStatus(200, 'clear the alarm',
    () => client.alarm.update({ id: alarm.id, status: 'CLEARED' }));
  assert.equal(cleared.data.status, 'CLEARED');
  const after = await expectStatus(200, 'the cleared alarm', () => client.alarm.detail(alarm.id));
  assert.equal(after.data.status, 'CLEARED');
  await expectStatus(422, 'alarm without a severity', () => client.alarm.create({
    source: { id: deviceId }, type: 'neb_NoSeverity', text: 'no severity', time: new Date().toISOString() }));

  // A cloud write: the operation reaches the device's handler and ends SUCCESSFUL.
  const created = await expectStatus(201, 'create c8y_SetNebValue', () => client.operation.create({
    deviceId, description: `Set ${cfg.setpoint.target} to ${cfg.setpoint.value}`,
    c8y_SetNebValue: { target: cfg.setpoint.target, value: cfg.setpoint.value } }));
  assert.equal(created.data.status, 'PENDING');
  let operation = created.data;
  for (let waited = 0; !['SUCCESSFUL', 'FAILED'].includes(operation.status); waited += 250) {
    assert.ok(waited < 30000, `operation ${operation.id} still ${operation.status}`);
    await sleep(250);
    operation = (await expectStatus(200, 'operation', () => client.operation.detail(created.data.id))).data;
  }
  assert.equal(operation.status, 'SUCCESSFUL', operation.failureReason);
  const done = await expectStatus(200, 'successful operations', () => client.operation.list({
    deviceId, status: 'SUCCESSFUL', fragmentType: 'c8y_SetNebValue' }));
  assert.ok(done.data.some(o => o.id === operation.id));

  process.stdout.write(JSON.stringify({ deviceId, operationId: operation.id, alarmId: alarm.id, requests }) + '\n');
}

main().catch(error => {
  process.stderr.write(`official client acceptance failed: ${error && error.stack || error}\n`);
  process.exit(1);
});
