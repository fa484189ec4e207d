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

// What Cumulocity's REST documentation states beyond the connector's own use: alarm
// de-duplication, the filters a user relies on, child references, measurement series.
async function documented(client, cfg, { deviceId, measured, started, later, alarm }) {
  // A repeated alarm only counts up; its text and severity stay those of the first one.
  const stamp = new Date().toISOString();
  const raised = await expectStatus(201, 'raise neb_Repeat', () => client.alarm.create({
    source: { id: deviceId }, type: 'neb_Repeat', text: 'first', severity: 'MAJOR', time: stamp }));
  const repeated = await expectStatus(201, 'raise neb_Repeat again', () => client.alarm.create({
    source: { id: deviceId }, type: 'neb_Repeat', text: 'second', severity: 'CRITICAL', time: stamp }));
  assert.equal(repeated.data.id, raised.data.id);
  assert.deepEqual([repeated.data.count, repeated.data.text, repeated.data.severity], [2, 'first', 'MAJOR']);
  await expectStatus(422, 'change of an alarm type', () => client.alarm.update({ id: raised.data.id, type: 'neb_Other' }));

  // resolved and creation-time filters of alarms and events.
  const resolved = await expectStatus(200, 'resolved alarms of the child', () => client.alarm.list({
    source: alarm.source.id, resolved: true, pageSize: 100 }));
  assert.deepEqual(resolved.data.map(a => a.id), [alarm.id]);
  const unresolved = await expectStatus(200, 'unresolved alarms of the device', () => client.alarm.list({
    source: deviceId, resolved: false, pageSize: 100 }));
  assert.ok(unresolved.data.some(a => a.type === 'neb_Repeat'));
  assert.ok(unresolved.data.every(a => a.status !== 'CLEARED'));
  const createdLater = await expectStatus(200, 'alarms created after now', () => client.alarm.list({
    createdFrom: later, pageSize: 100 }));
  assert.equal(createdLater.data.length, 0);
  const createdBefore = await expectStatus(200, 'alarms created in the last hour', () => client.alarm.list({
    createdFrom: started, createdTo: later, pageSize: 100 }));
  assert.ok(createdBefore.data.some(a => a.id === alarm.id));
  const eventsLater = await expectStatus(200, 'events created after now', () => client.event.list({
    source: deviceId, createdFrom: later }));
  assert.equal(eventsLater.data.length, 0);
  const eventsBefore = await expectStatus(200, 'events created in the last hour', () => client.event.list({
    source: deviceId, createdFrom: started, createdTo: later, type: 'c8y_LocationUpdate' }));
  assert.ok(eventsBefore.data.length >= 1);

  // The inventory query language in its simple forms, roots and parents.
  const boiler2 = cfg.children[1];
  const byName = await expectStatus(200, 'query by name', () => client.inventory.listQuery({ name: boiler2.name }));
  assert.deepEqual(byName.data.map(m => m.id), [boiler2.id]);
  const modbus = cfg.children.filter(c => c.type === 'Modbus');
  const byType = await expectStatus(200, 'query by name and type', () => client.inventory.listQuery(
    { name: 'Boiler*', type: 'Modbus' }, { pageSize: 100 }));
  assert.deepEqual(byType.data.map(m => m.id).sort(), modbus.map(c => c.id).sort());
  const plain = await expectStatus(200, 'query in the plain form', () => client.inventory.list({
    query: `type eq '${boiler2.type}'`, pageSize: 100 }));
  assert.ok(plain.data.length >= 1 && plain.data.every(m => m.type === boiler2.type));
  await expectStatus(422, 'a query the tenant does not simulate', () => client.inventory.list({
    query: `name ne '${boiler2.name}'` }));
  const roots = await expectStatus(200, 'root devices', () => client.inventory.list({
    onlyRoots: true, fragmentType: 'c8y_IsDevice', pageSize: 100 }));
  assert.deepEqual(roots.data.map(m => m.id), [deviceId]);
  const parents = await expectStatus(200, 'parent of a child', () => client.inventory.list({
    childDeviceId: boiler2.id }));
  assert.deepEqual(parents.data.map(m => m.id), [deviceId]);
  const bare = await expectStatus(200, 'device without children', () => client.inventory.detail(deviceId,
    { withChildren: false }));
  assert.ok(!('childDevices' in bare.data), 'no childDevices with withChildren=false');

  // Child references: an asset and a device added and removed.
  const asset = await expectStatus(201, 'an asset', () => client.inventory.create({ name: 'neb Room', type: 'neb_Room' }));
  await expectStatus(201, 'device as child asset', () => client.inventory.childAssetsAdd(deviceId, asset.data.id));
  const assets = await expectStatus(200, 'child assets', () => client.inventory.childAssetsList(asset.data.id));
  assert.deepEqual(assets.data.map(m => m.id), [deviceId]);
  const extra = await expectStatus(201, 'a device', () => client.inventory.create({
    name: 'neb Extra', c8y_IsDevice: {} }));
  await expectStatus(201, 'add a child device', () => client.inventory.childDevicesAdd(extra.data.id, deviceId));
  const withExtra = await expectStatus(200, 'child devices with the added one', () => client.inventory.childDevicesList(
    deviceId, { pageSize: 100 }));
  assert.ok(withExtra.data.some(m => m.id === extra.data.id));
  await expectStatus(204, 'remove the child device', () => client.inventory.childDevicesRemove(extra.data.id, deviceId));
  const withoutExtra = await expectStatus(200, 'child devices without it', () => client.inventory.childDevicesList(
    deviceId, { pageSize: 100 }));
  assert.ok(!withoutExtra.data.some(m => m.id === extra.data.id));
  assert.equal(withoutExtra.data.length, cfg.children.length);
  await expectStatus(404, 'remove it twice', () => client.inventory.childDevicesRemove(extra.data.id, deviceId));
  await expectStatus(204, 'delete the extra device', () => client.inventory.delete(extra.data.id));
  await expectStatus(204, 'delete the asset', () => client.inventory.delete(asset.data.id));

  // A collection is not removed as a whole.
  const removal = await expectStatus(405, 'DELETE on the managed objects', () => client.core.fetch(
    '/inventory/managedObjects', { method: 'DELETE' }).then(res => ({ res })));
  assert.equal(removal.res.status, 405);

  // Measurement series and what a device measures.
  const name = `${measured.item}.${measured.item}`;
  const series = await expectStatus(200, 'series of a child', () => client.measurement.listSeries({
    source: measured.id, dateFrom: started, dateTo: later, series: name }));
  assert.deepEqual(series.data.series.map(s => `${s.type}.${s.name}`), [name]);
  const points = Object.values(series.data.values);
  assert.ok(points.length >= 1 && points.every(p => p[0].min === measured.value), JSON.stringify(series.data));
  const supported = await expectStatus(200, 'supported measurements',
    () => client.inventory.getSupportedMeasurements(measured.id).then(data => ({ data })));
  assert.deepEqual(supported.data, [measured.item]);
  const supportedSeries = await expectStatus(200, 'supported series',
    () => client.inventory.getSupportedSeries(measured.id).then(data => ({ data })));
  assert.deepEqual(supportedSeries.data, [name]);
}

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

  const operations = await expectStatus(200, 'operations of the agent', () => client.operation.list({
    agentId: deviceId, pageSize: 2000 }));
  assert.ok(operations.data.some(o => o.id === operation.id));
  const strangers = await expectStatus(200, 'operations of a child as agent', () => client.operation.list({
    agentId: cfg.children[1].id, pageSize: 2000 }));
  assert.equal(strangers.data.length, 0);

  await documented(client, cfg, { deviceId, measured, started, later, alarm });

  process.stdout.write(JSON.stringify({ deviceId, operationId: operation.id, alarmId: alarm.id, requests }) + '\n');
}

main().catch(error => {
  process.stderr.write(`official client acceptance failed: ${error && error.stack || error}\n`);
  process.exit(1);
});
