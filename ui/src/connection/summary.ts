// The one-line text of a configuration shown in the traffic view's head.
import type { SessionConfig } from '../bridge/types';
import type { Translate } from '../i18n/languages';

export function connectionSummary(config: SessionConfig, t: Translate): string {
  switch (config.kind) {
    case 'tcp_client':
    case 'mqtt':
      return `${config.host}:${config.port}`;
    case 'tcp_server':
      return `${config.bind_host}:${config.port}`;
    case 'udp':
      return `${config.bind_host}:${config.bind_port} \u2192 ${config.remote_host}:${config.remote_port}`;
    case 'serial':
      return `${config.port === '' ? t('notSelected') : config.port} ${config.baud_rate}`;
    case 'modbus_tcp':
      return `${config.host}:${config.port}  ${t('unitSummary', { id: config.unit_id })}`;
    case 'modbus_rtu':
      return `${config.port === '' ? t('notSelected') : config.port}  ${t('slaveSummary', { id: config.slave_id })}`;
  }
}
